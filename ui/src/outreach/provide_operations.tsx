// The outreach operations' share of the seams and slots: the reply, bounce and replan parts of
// the sequence card, the conversation list and the bar's left side in the Outreach tab, the
// watchers run after each sequences load, and Home's hand-off, batches and paused-mailbox parts.
import type { SequenceDto } from '../bridge/records';
import { extend, provide } from '../shell/seams';
import { BatchesPanel } from './BatchesPanel';
import * as co from './conversation_ops';
import { BarLeft, ConversationList } from './ConversationList';
import { outreach_tab_slots } from './OutreachTab';
import { BouncePauseCards, BounceBlock } from './ReplyCard';
import { draft_handoff, load_bounce_pauses, predraft_replies, prefetch_replies } from './reply_ops';
import { ReplanPanel, SpentActions } from './SecondRuns';
import { sequence_card_slots } from './SequenceCard';
import * as os from './state';

sequence_card_slots.bounce = (s: SequenceDto) => <BounceBlock sequence={s} />;
sequence_card_slots.actions = (s: SequenceDto) => <SpentActions sequence={s} />;
sequence_card_slots.replan_panel = (s: SequenceDto) => <ReplanPanel sequence={s} />;
outreach_tab_slots.bar_left = (agent) => <BarLeft agent={agent} />;
outreach_tab_slots.list = (agent) => <ConversationList agent={agent} />;

provide({
  outreach_select_agent: (id) => {
    os.outreach_agent.value = id;
    co.filter.value = id ?? 'all';
  },
  scan_waiting_replies: prefetch_replies,
  draft_handoff,
  batches_panel: () => <BatchesPanel />,
  bounce_pause_cards: () => <BouncePauseCards />,
});
extend('after_sequences_loaded', (list) => predraft_replies(list));
extend('after_sequences_loaded', () => load_bounce_pauses());

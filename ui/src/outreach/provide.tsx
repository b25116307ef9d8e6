// The outreach screens' share of the shell's seams: languages, playbooks, the opt-out line and
// the business description, opening one conversation, the state and touch texts, and the
// Outreach tab in the agent detail.
import * as agents_state from '../agents/state';
import type { SequenceDto, TouchDto } from '../bridge/records';
import { clock } from '../lib/clock';
import { provide } from '../shell/seams';
import { load_brand_profile, load_opt_out, load_playbooks, save_brand_profile, write_brand_profile } from './playbooks';
import { lead_addresses, open_conversation, sequence_owner } from './sequences';
import { sequence_state_label, touch_status_text } from './sequence_texts';
import { OutreachTab } from './OutreachTab';
import * as os from './state';
import { sequences } from './store';
import { load_agent_languages } from './writer';

/** The touch's status line, read against the other touches of its sequence. */
function status_of_touch(touch: TouchDto): string {
  const owner = sequences.value.find((s) => s.touches.some((t) => t.id === touch.id));
  return touch_status_text(touch, owner?.touches ?? [touch], clock().now());
}

provide({
  load_agent_languages: () => load_agent_languages(),
  reload_playbooks: load_playbooks,
  load_opt_out,
  load_brand_profile,
  write_brand_profile,
  save_brand_profile,
  lead_addresses,
  outreach_select_agent: (id) => void (os.outreach_agent.value = id),
  open_conversation,
  open_sequence: open_conversation,
  sequence_state_label: (s: SequenceDto) => sequence_state_label(s.status),
  touch_status_text: status_of_touch,
  replied_sequence_agents: () => [
    ...new Set(
      sequences.value
        .filter((s) => s.status === 'replied' && !s.outcome)
        .map((s) => sequence_owner(s)?.id)
        .filter((id): id is string => !!id),
    ),
  ],
  outreach_tab: (agent_id: string) => {
    const card =
      agents_state.open_agent_card.value?.id === agent_id
        ? agents_state.open_agent_card.value
        : (agents_state.agents.value ?? []).find((a) => a.id === agent_id);
    return card ? <OutreachTab agent={card} /> : null;
  },
});

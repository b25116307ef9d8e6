// The outreach screens' share of the shell's seams: languages, playbooks, the opt-out line and
// the business description, opening one conversation, the state and touch texts, and the
// Outreach tab in the agent detail.
import * as agents_state from '../agents/state';
import type { SequenceDto, TouchDto } from '../bridge/records';
import { clock } from '../lib/clock';
import { extend, provide, seams } from '../shell/seams';
import { load_brand_profile, load_opt_out, load_playbooks, save_brand_profile, write_brand_profile } from './playbooks';
import {
  lead_addresses,
  load_sending_switches,
  open_conversation,
  ready_with_playbook,
  sequence_owner,
  start_sequence,
  stop_outreach,
  toggle_agent_sending,
} from './sequences';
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

// Home shows each agent's sending switch and judges from the business description.
extend('load_view_data', async (view: string) => {
  if (view === 'home') await Promise.all([load_sending_switches(), load_brand_profile()]);
});

// Home's sending chips and its sequence buttons. Home's screens name these among the seams; until
// they do there is nothing to fill. A sequence may come as itself or by its id.
const by_id = (s: SequenceDto | number): SequenceDto | undefined =>
  typeof s === 'number' ? sequences.value.find((x) => x.id === s) : s;
const home_parts: Record<string, unknown> = {
  toggle_agent_sending,
  load_sending_switches,
  ready_with_playbook,
  start_sequence: async (s: SequenceDto | number, force = false) => {
    const found = by_id(s);
    if (found) await start_sequence(found, force);
  },
  stop_outreach: async (s: SequenceDto | number) => {
    const found = by_id(s);
    if (found) await stop_outreach(found);
  },
};
for (const [name, part] of Object.entries(home_parts))
  if (name in seams) (seams as unknown as Record<string, unknown>)[name] = part;

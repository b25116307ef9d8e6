// Home's booth: the buyers waiting for an agent, the sending boxes and the texts of both. Pure.
import type { AgentCard, LeadDto } from '../bridge/records';
import { owning_agent } from '../agents/ownership';
import { plural } from '../lib/plural';

export const BOOTH_ROWS = 50;

/** Leads that belong to no agent: no agent id, and an address no agent's buyer list holds. */
export function unassigned_leads(leads: readonly LeadDto[], agents: readonly AgentCard[]): LeadDto[] {
  return leads.filter((l) => !l.agent_id && !owning_agent(agents, null, l.email));
}

export function booth_rows(unassigned: readonly LeadDto[]): { rows: LeadDto[]; more: string } {
  return {
    rows: unassigned.slice(0, BOOTH_ROWS),
    more: unassigned.length > BOOTH_ROWS ? `Showing the first ${BOOTH_ROWS} of ${unassigned.length}.` : '',
  };
}

export const choices_line = (chosen: number) =>
  chosen ? `${chosen} ready to save. Change any of them before you confirm.` : 'Pick an agent for each. Nothing is saved until you confirm.';
export const confirm_label = (chosen: number, saving: boolean) => (saving ? 'Saving…' : chosen ? `Confirm ${chosen}` : 'Confirm');

/** The toast after the choices are saved; an error toast when some could not be. */
export function assigned_toast(saved: number, failed: number): { kind: 'ok' | 'err'; text: string } {
  return {
    kind: failed ? 'err' : 'ok',
    text:
      `${saved} ${plural(saved, 'buyer', 'buyers')} given an agent` +
      (failed ? `, ${failed} could not be saved` : '') +
      '. Nothing has been written to them yet.',
  };
}

/** How full an address's day is, in per cent of the cap. */
export const meter_percent = (sent: number, cap: number) => Math.min(100, Math.round((sent / Math.max(1, cap)) * 100));
export const box_line = (sent: number, cap: number, agents: readonly string[]) =>
  `${sent} of ${cap} in the last 24 hours` + (agents.length ? `, for ${agents.join(' and ')}` : '');

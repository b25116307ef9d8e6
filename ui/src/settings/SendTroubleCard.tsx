// One card per mailbox whose outreach emails are not going out; the Home overview places them.
import { probe_mailbox_server } from '../bridge/commands';
import { is_desktop } from '../bridge/invoke';
import { clock } from '../lib/clock';
import { open_settings } from '../shell/navigation';
import {
  probe_silent_mailboxes,
  is_reach_cause,
  trouble_advice,
  trouble_headline,
  trouble_reason,
  type SendTroubleGroup,
  type TroubleDiagnosis,
} from '../trouble/send_trouble';

/**
 * Whenever the groups change: asks the relay to try each silent mailbox from outside, inside the
 * desktop shell only. The answers feed diagnose_mailbox through the page's probe memory.
 */
export function probe_trouble_mailboxes(groups: readonly SendTroubleGroup[]): Promise<void> {
  if (!is_desktop()) return Promise.resolve();
  return probe_silent_mailboxes(groups, probe_mailbox_server, () => clock().now());
}

export function SendTroubleCard({
  group,
  diagnosis,
  dailyCap,
}: {
  group: SendTroubleGroup;
  diagnosis: TroubleDiagnosis;
  /** The mailbox's sends allowed per 24 hours, or none when not known. */
  dailyCap?: number | null;
}) {
  const { cause } = group;
  const retry = is_reach_cause(cause) && diagnosis.where === 'sending';
  const reason = trouble_reason(diagnosis, cause, group.sentLastDay);
  const emails = `${group.emails} ${group.emails === 1 ? 'email' : 'emails'}`;
  const buyers = `${group.buyers} ${group.buyers === 1 ? 'buyer' : 'buyers'}`;
  return (
    <button
      class={'trouble-card' + (retry ? ' retry' : ' warn')}
      data-mailbox={group.mailbox}
      onClick={() => open_settings('accounts')}
    >
      <span class="trouble-icon" aria-hidden="true">
        {retry ? '↻' : '⚠'}
      </span>
      <span class="trouble-body">
        <span class="trouble-title">{trouble_headline(group, diagnosis, cause)}</span>
        <span class="trouble-reason">{retry ? reason : `${emails} to ${buyers} could not be sent. ${reason}`}</span>
        <span class="trouble-advice">{trouble_advice(diagnosis, cause)}</span>
        {cause === 'other' && group.serverSaid ? (
          <span class="trouble-said">The mail server said: "{group.serverSaid}"</span>
        ) : null}
        {dailyCap != null && dailyCap > 0 && group.sentLastDay >= dailyCap ? (
          <span class="trouble-cap">
            This mailbox has used its {dailyCap} sends for the last 24 hours, so these wait their turn and go out as the
            limit frees up.
          </span>
        ) : null}
        <span class="trouble-lost">
          {'Nothing is lost. TavenoDesk keeps trying on its own, at least every six hours' +
            (retry ? '' : ', and they go out on the first try after this is fixed') +
            '.'}
        </span>
        <span class="trouble-link">Open mailbox settings →</span>
      </span>
    </button>
  );
}


// The follow-up cards: sent mail that went unanswered, with "Chase", "Snooze 14d" and "Done".
// The Opportunities view places them in its catch-up tab.
import { rows_of } from './cache';
import { chase, dismiss_followup_row, FOLLOWUP_DAYS, snooze_followup_days } from './move_ops';
import { mail } from './state';

export function FollowupCards() {
  const rows = rows_of(mail.followup_ids.value);
  const details = mail.followup_details.value;
  return (
    <div class="followups">
      <p class="fu-hint">
        Deals you've re-engaged that then went quiet for 14+ days, no reply yet. Chase, snooze, or mark done. A reply from them drops it automatically.
      </p>
      {rows.length === 0 ? (
        <p class="fu-empty">
          {mail.followups_loading.value
            ? 'Looking for threads that went quiet…'
            : "Nothing waiting on a reply right now. Everything you've re-engaged is still within its window."}
        </p>
      ) : (
        rows.map((r) => {
          const d = details[r.id];
          const opening = mail.opening.value.has(r.id);
          return (
            <div key={r.id} class="fu-card" data-id={r.id}>
              <b class="fu-subject">{r.subject}</b>
              <div class="fu-meta">
                <span class="dot" style={{ background: r.dot }} /> {r.name || r.sub}
                {d?.account ? ` · ${d.account}` : ''}{' '}
                {d ? (
                  <>
                    · silent for <b>{d.quietDays} days</b> · you replied {r.time}
                  </>
                ) : (
                  `· last activity ${r.time}`
                )}
              </div>
              {d?.preview ? <p class="fu-preview">{d.preview}</p> : null}
              <div class="fu-actions">
                <button
                  class="o-btn-ink"
                  disabled={opening}
                  title={opening ? 'Reading the original email off the server' : 'Draft a nudge on this one'}
                  onClick={() => void chase(r.id)}
                >
                  {opening ? 'Opening…' : 'Chase'}
                </button>
                <button class="o-btn-line" onClick={() => void snooze_followup_days(r.id, FOLLOWUP_DAYS)}>
                  Snooze 14d
                </button>
                <button class="o-btn-line" onClick={() => void dismiss_followup_row(r.id)}>
                  Done
                </button>
              </div>
            </div>
          );
        })
      )}
    </div>
  );
}

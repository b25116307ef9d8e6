// Four set-up steps, shown in the empty reader while any of them is undone.

export interface ChecklistProps {
  mailboxes: number;
  voiceTrainedAt: number | null | undefined;
  buyers: number;
  approvedSends: number;
  onAddInbox: () => void;
  onOpenAgents: () => void;
  onOpenDrafts: () => void;
}

export function checklist_steps(p: ChecklistProps) {
  return [
    {
      done: p.mailboxes > 0,
      title: 'Connect your inbox',
      hint: 'Gmail, Outlook, your own domain. Your mail stays on this computer.',
      action: { label: 'Add your inbox', run: p.onAddInbox },
    },
    {
      done: p.voiceTrainedAt != null && p.voiceTrainedAt !== 0,
      title: 'Let it learn how you write',
      hint: 'It reads your own sent mail, here on this machine, and nothing is uploaded. This one happens by itself once your mail is in.',
      action: null,
    },
    {
      done: p.buyers > 0,
      title: 'Put an agent to work on a market',
      hint: 'Tell it what you sell and where. It finds real companies that publish a trade address, and says why each one fits.',
      action: { label: 'Open Agents', run: p.onOpenAgents },
    },
    {
      done: p.approvedSends > 0,
      title: 'Approve your first buyer email',
      hint: 'Read the draft, change anything that is not how you would say it, and press send. Nothing has ever left your outbox without this.',
      action: { label: 'See the drafts', run: p.onOpenDrafts },
    },
  ];
}

export function OnboardingChecklist(props: ChecklistProps) {
  const steps = checklist_steps(props);
  const done = steps.filter((s) => s.done).length;
  if (done === steps.length) return null;
  const next = steps.findIndex((s) => !s.done);
  return (
    <div class="checklist" data-screen="OnboardingChecklist">
      <div class="o-seclabel">Getting started</div>
      <p class="cl-hint">{done} of 4 done. The last one is the one that pays for the desk.</p>
      <div class="cl-pips">
        {steps.map((s, i) => (
          <span key={i} class={'cl-pip' + (s.done ? ' on' : '')} />
        ))}
      </div>
      <ol class="cl-list">
        {steps.map((s, i) => (
          <li key={s.title} class={'cl-row' + (s.done ? ' done' : '')}>
            <span class="w-num">{s.done ? '✓' : String(i + 1)}</span>
            <div class="cl-body">
              <span class="cl-title">{s.title}</span>
              {!s.done ? <span class="cl-hint">{s.hint}</span> : null}
              {i === next && s.action ? (
                <button class="o-btn-line" style={{ alignSelf: 'flex-start' }} onClick={s.action.run}>
                  {s.action.label}
                </button>
              ) : null}
            </div>
          </li>
        ))}
      </ol>
    </div>
  );
}

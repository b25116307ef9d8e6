import { MailContextMenu, MailView } from '../mail/MailView';
import { AddAccountDialog } from '../onboarding/AddAccountDialog';
import { FirstSyncScreen } from '../onboarding/FirstSyncScreen';
import { WelcomeScreen } from '../onboarding/WelcomeScreen';
import { SettingsView } from '../settings/SettingsView';
import { shell } from './state';
import { after_inbox_added, finish_first_sync } from './startup';
import { choose_panel, type Panel } from './views';

export function ComingSoonView({ glyph = '◷', title = 'Coming soon', note }: { glyph?: string; title?: string; note?: string }) {
  return (
    <div class="placeholder coming-soon">
      <div class="cs-glyph">{glyph}</div>
      <h1>{title}</h1>
      {note ? <p class="cs-note">{note}</p> : null}
    </div>
  );
}

/** Stand-in for a screen that a later part of the page draws. */
function Placeholder({ name, title }: { name: string; title: string }) {
  return (
    <div class="placeholder" data-screen={name}>
      <h1>{title}</h1>
    </div>
  );
}

function render_panel(p: Panel) {
  switch (p.kind) {
    case 'first-sync':
      return (
        <FirstSyncScreen
          key={p.account_id}
          accountId={p.account_id}
          accountName={p.account_name}
          onDone={finish_first_sync}
        />
      );
    case 'welcome':
      return <WelcomeScreen />;
    case 'mail':
      return <MailView />;
    case 'drafts':
      return <Placeholder name="DraftsView" title="Drafts" />;
    case 'settings':
      return <SettingsView />;
    case 'agent-detail':
      return <Placeholder name="AgentDetailView" title="Agent" />;
    case 'home':
      return <Placeholder name="HomeView" title="Home" />;
    case 'agents':
      return <Placeholder name="AgentsView" title="Agents" />;
    case 'opportunities':
      return <Placeholder name="OpportunitiesView" title="Opportunities" />;
    case 'people':
      return <Placeholder name="PeopleView" title="People" />;
    case 'assistant':
      return <Placeholder name="AssistantPage" title={shell.agent_name.value} />;
    case 'calendar':
      return <Placeholder name="CalendarView" title="Calendar" />;
    case 'notes':
      return <Placeholder name="NotesView" title="Notes" />;
    case 'automations':
      return <Placeholder name="AutomationsView" title="Rules" />;
    case 'coming-soon':
      return <ComingSoonView glyph={p.glyph} title={p.title} note={p.note} />;
  }
}

export function MainPanel() {
  const s = shell;
  const panel = choose_panel({
    view: s.view.value,
    first_sync: s.first_sync.value,
    accounts_loaded: s.accounts_loaded.value,
    account_count: s.accounts.value.length,
    agent_open: s.agent_open.value,
  });
  return <main class="main">{render_panel(panel)}</main>;
}

const close_add_inbox = () => {
  shell.add_inbox_open.value = false;
};

/** Overlays in their stacking order, later ones on top. */
export function Overlays() {
  const s = shell;
  return (
    <>
      {s.context_menu.value ? <MailContextMenu /> : null}
      <AddAccountDialog open={s.add_inbox_open.value} onClose={close_add_inbox} onAdded={after_inbox_added} />
      {s.compose_windows.value.map((c) => (
        <div key={c.key} class="overlay-ph" data-overlay="compose">
          <div>
            <h2 class="o-h2">New message</h2>
            <button
              class="o-btn-ink"
              onClick={() => (s.compose_windows.value = s.compose_windows.value.filter((w) => w.key !== c.key))}
            >
              Close
            </button>
          </div>
        </div>
      ))}
      {s.ask_open.value ? (
        <div class="overlay-ph" data-overlay="ask">
          <div>
            <h2 class="o-h2">Ask {s.agent_name.value}</h2>
            <button class="o-btn-ink" onClick={() => (s.ask_open.value = false)}>
              Close
            </button>
          </div>
        </div>
      ) : null}
      {s.relationship_popup.value ? <div class="overlay-ph" data-overlay="relationship" /> : null}
      {s.buyer_removal.value ? <div class="overlay-ph" data-overlay="buyer-removal" /> : null}
      {s.event_editor.value ? <div class="overlay-ph" data-overlay="event-editor" /> : null}
      <ToastRegion />
    </>
  );
}

export function ToastRegion() {
  const t = shell.toast.value;
  if (!t) return null;
  return (
    <div role="status" class={'toast ' + (t.kind || 'pending')}>
      <span class="toast-text">{t.text}</span>
      {t.action ? (
        <button
          class="toast-action"
          onClick={() => {
            const run = t.action!.run;
            shell.toast.value = null;
            run();
          }}
        >
          {t.action.label}
        </button>
      ) : null}
    </div>
  );
}

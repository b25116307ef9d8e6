import { AgentDetailView } from '../agents/AgentDetailView';
import { AgentsView } from '../agents/AgentsView';
import { ComposeHost } from '../compose/ComposeHost';
import { DraftsView } from '../drafts/DraftsView';
import { HomeView } from '../home/HomeView';
import { MailContextMenu, MailView } from '../mail/MailView';
import { PeopleView } from '../people/PeopleView';
import '../assistant/work';
import '../mail/todos/prepare';
import { AssistantPage } from '../assistant/page/AssistantPage';
import { CatchUpCard, OpportunitiesView } from '../assistant/opportunities/OpportunitiesView';
import { AddAccountDialog } from '../onboarding/AddAccountDialog';
import { FirstSyncScreen } from '../onboarding/FirstSyncScreen';
import { WelcomeScreen } from '../onboarding/WelcomeScreen';
import { SettingsView } from '../settings/SettingsView';
import '../workspace/provide';
import '../outreach/provide';
import '../outreach/provide_operations';
import { AutomationsView } from '../workspace/automations/AutomationsView';
import { CalendarView } from '../workspace/calendar/CalendarView';
import { EventEditor } from '../workspace/calendar/EventEditor';
import { NotesView } from '../workspace/notes/NotesView';
import { AskPalette } from '../workspace/ask/AskPalette';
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
      return <DraftsView />;
    case 'settings':
      return <SettingsView />;
    case 'agent-detail':
      return <AgentDetailView />;
    case 'home':
      return <HomeView />;
    case 'agents':
      return <AgentsView />;
    case 'opportunities':
      return <OpportunitiesView />;
    case 'people':
      return <PeopleView />;
    case 'assistant':
      return <AssistantPage />;
    case 'calendar':
      return <CalendarView />;
    case 'notes':
      return <NotesView />;
    case 'automations':
      return <AutomationsView />;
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
      <ComposeHost />
      <AskPalette />
      <CatchUpCard />
      <EventEditor />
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

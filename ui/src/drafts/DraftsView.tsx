// The drafts view: every unsent message the compose windows saved, most recently changed first,
// each reopened into its compose window or discarded.
import { compose, discard_listed_draft, open_draft } from '../compose/host';
import type { DraftListItem } from '../bridge/records';
import { Icon } from '../shell/icons';
import { shell } from '../shell/state';
import { draft_meta, draft_subject, draft_time } from './texts';
import '../styles/views.css';

function DraftRow({ d }: { d: DraftListItem }) {
  const open = () => void open_draft(d.id);
  return (
    <div
      class="draft-row"
      role="button"
      tabIndex={0}
      title="Open this draft"
      data-draft-id={d.id}
      onClick={open}
      onKeyDown={(e) => {
        if (e.target !== e.currentTarget || (e.key !== 'Enter' && e.key !== ' ')) return;
        e.preventDefault();
        open();
      }}
    >
      <div class="draft-main">
        <div class="draft-subject">{draft_subject(d)}</div>
        <div class="draft-meta">{draft_meta(d, shell.accounts.value)}</div>
        {d.snippet && d.snippet.trim() ? <div class="draft-snippet">{d.snippet}</div> : null}
      </div>
      <div class="draft-side">
        <span class="draft-time">{draft_time(d.updated_at)}</span>
        <button
          class="o-btn-line draft-discard"
          onClick={(e) => {
            e.stopPropagation();
            void discard_listed_draft(d.id);
          }}
        >
          Discard
        </button>
      </div>
    </div>
  );
}

function Empty({ title, text }: { title: string; text: string }) {
  return (
    <div class="view-empty">
      <Icon name="file" size={28} />
      <h2>{title}</h2>
      <p>{text}</p>
    </div>
  );
}

export function DraftsView() {
  const error = compose.drafts_error.value;
  const rows = compose.drafts.value;
  return (
    <div class="o-page drafts-view" data-screen="DraftsView">
      <h1 class="o-h2">Drafts</h1>
      <p class="o-sub view-hint">
        Messages you haven't sent yet, and auto-saved here, attachments and all, so a crash or a failed send never loses your work.
      </p>
      {error ? (
        <Empty
          title="We couldn't load your drafts"
          text={`This is our end, not your account. Nothing has been lost, and reopening this in a moment usually works. ${error}`}
        />
      ) : !rows.length ? (
        <Empty title="No drafts" text="Anything you start writing is saved here automatically until you send it." />
      ) : (
        <div class="o-card draft-list">
          {rows.map((d) => (
            <DraftRow key={d.id} d={d} />
          ))}
        </div>
      )}
    </div>
  );
}

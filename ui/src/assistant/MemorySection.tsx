// "What the assistant remembers": the facts it keeps, learned from mail or taught by hand, with
// editing and forgetting, and the state of the mail index. Facts are shown as text only.
import { signal } from '@preact/signals';
import { useEffect, useState } from 'preact/hooks';
import { delete_memory, list_memories, save_memories, update_memory } from '../bridge/commands';
import { error_text, is_desktop } from '../bridge/invoke';
import type { MemoryDto } from '../bridge/records';
import { plural } from '../lib/plural';
import { shell } from '../shell/state';
import '../styles/assistant.css';
import { aiUnavailableMessage, hasKey } from './ai_core';
import { start_memory_embedding } from './embedding_index';
import { IndexStatus } from './IndexStatus';
import { edit_text_of, extract_memories, memory_groups, read_edit_text } from './memories';
import { Icon } from '../shell/icons';

export const memories = signal<MemoryDto[]>([]);
const learning = signal(false);
const status = signal<string | null>(null);

const facts = (n: number) => `${n} ${plural(n, 'fact', 'facts')}`;
const warn = (what: string) => (e: unknown) => console.warn(`TavenoDesk: ${what} —`, error_text(e));

export async function reload_memories(): Promise<void> {
  if (!is_desktop()) return;
  try {
    const list = await list_memories();
    memories.value = Array.isArray(list) ? list : [];
  } catch (e) {
    warn('memories')(e);
  }
}

/** "Learn facts from my mail": extract, store, reload, embed. */
export async function learn_facts(): Promise<void> {
  const s = shell;
  if (learning.value) return;
  learning.value = true;
  try {
    if (!(await hasKey(s.ai_provider.value))) {
      status.value = aiUnavailableMessage(s.ai_provider.value, s.agent_name.value);
      return;
    }
    status.value = 'Reading your mail and distilling facts…';
    const items = await extract_memories(s.ai_provider.value, s.ai_model.value);
    const added = Number(await save_memories(items)) || 0;
    await reload_memories();
    start_memory_embedding();
    status.value = `Learned ${added} new ${plural(added, 'fact', 'facts')}. ${memories.value.length} remembered in total.`;
  } catch (e) {
    // A failure raised here reads "Error: …"; a command's text is shown as it came.
    status.value = String(e);
  } finally {
    learning.value = false;
  }
}

/** Stores a fact taught by hand; `saved` runs once the store took it. */
async function teach(text: string, saved: () => void): Promise<void> {
  try {
    await save_memories([{ category: 'fact', subject: '', text, source: 'manual' }]);
  } catch (e) {
    warn('teach a fact')(e);
    return;
  }
  saved();
  await reload_memories();
  start_memory_embedding();
}

async function forget(id: number): Promise<void> {
  try {
    await delete_memory(id);
    memories.value = memories.value.filter((m) => m.id !== id);
  } catch (e) {
    warn('forget a fact')(e);
  }
}

function FactRow({ m }: { m: MemoryDto }) {
  const [editing, set_editing] = useState<string | null>(null);
  const save = async () => {
    const next = read_edit_text(editing ?? '', m.subject);
    if (!next) {
      set_editing(null);
      return;
    }
    try {
      await update_memory(m.id, next.subject, next.text);
      set_editing(null);
      await reload_memories();
      start_memory_embedding();
    } catch (e) {
      warn('edit a fact')(e);
      status.value = "Couldn't save that edit (a fact with the same wording may already exist).";
    }
  };
  if (editing != null)
    return (
      <li class="fact editing">
        <textarea
          rows={2}
          value={editing}
          onInput={(ev) => set_editing(ev.currentTarget.value)}
          onKeyDown={(ev) => {
            if (ev.key === 'Enter' && (ev.ctrlKey || ev.metaKey)) {
              ev.preventDefault();
              void save();
            } else if (ev.key === 'Escape') {
              // Escape ends the edit only; the page around it stays open.
              ev.preventDefault();
              set_editing(null);
            }
          }}
        />
        <div class="fact-actions">
          <button class="o-btn-ink" onClick={() => void save()}>
            Save
          </button>
          <button class="link-btn" onClick={() => set_editing(null)}>
            Cancel
          </button>
        </div>
      </li>
    );
  return (
    <li class="fact">
      <span class="fact-text">
        {m.subject ? <b>{m.subject}</b> : null} {m.text}
      </span>
      <button class="icon-btn" title="Edit this fact" aria-label="Edit this fact" onClick={() => set_editing(edit_text_of(m))}>
        ✎
      </button>
      <button class="icon-btn" title="Forget this" aria-label="Forget this" onClick={() => void forget(m.id)}>
        ×
      </button>
    </li>
  );
}

export function MemorySection() {
  const s = shell;
  const agent = s.agent_name.value;
  const [open, set_open] = useState(false);
  const [field, set_field] = useState('');
  useEffect(() => void reload_memories(), []);
  const list = memories.value;
  const add = async () => {
    const text = field.trim();
    if (!text) return;
    await teach(text, () => set_field(''));
  };
  return (
    <section class="o-card memory-section" data-part="memory-section">
      <button class="ms-head" aria-expanded={open} onClick={() => set_open(!open)}>
        <span class="ms-title">What {agent} remembers</span>
        <span class="ms-count">{facts(list.length)}</span>
        <span class="ms-chev">{open ? '▾' : '▸'}</span>
      </button>
      {open ? (
        <div class="ms-body">
          <p class="ms-text">
            {agent} builds a lasting memory of facts worth keeping: who your contacts are, prices and terms you've
            quoted, your preferences, all distilled from your mail. It's stored as plain facts on your device, so it
            stays yours and keeps working even if you change AI provider. {agent} draws on the relevant ones when
            drafting. With daily learning on, it also refreshes this automatically once a day. Edit or forget anything
            below.
          </p>
          <IndexStatus />
          <div class="ms-learn">
            <button class="o-btn-ink" disabled={learning.value} onClick={() => void learn_facts()}>
              {learning.value ? 'Learning…' : list.length ? 'Update memory from my mail' : 'Learn facts from my mail'}
            </button>
            {status.value ? <span class="ms-status">{status.value}</span> : null}
          </div>
          <div class="ms-teach">
            <input
              class="set-input"
              placeholder={`Or teach ${agent} a fact, e.g. “Northgate Trading is a supplier, not a customer”`}
              value={field}
              onInput={(ev) => set_field(ev.currentTarget.value)}
              onKeyDown={(ev) => {
                if (ev.key === 'Enter') {
                  ev.preventDefault();
                  void add();
                }
              }}
            />
            <button class="o-btn-line" disabled={!field.trim()} onClick={() => void add()}>
              Add
            </button>
          </div>
          {memory_groups(list).map((g) => (
            <div class="ms-group" key={g.key} data-group={g.label}>
              <div class="ms-group-head">
                <Icon name={g.icon} size={13} /> {g.label} <span class="ms-group-count">{g.items.length}</span>
              </div>
              <ul>
                {g.items.map((m) => (
                  <FactRow key={`${g.key}-${m.id}`} m={m} />
                ))}
              </ul>
            </div>
          ))}
          <p class="ms-foot">
            {list.length} {plural(list.length, 'fact', 'facts')} remembered. {agent} pulls the relevant ones into each
            draft, and the review card shows which it used.
          </p>
        </div>
      ) : null}
    </section>
  );
}

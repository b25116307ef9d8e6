// The mail embedding index: which messages and memories get a vector, when, and in what
// batches; the progress the memory section shows; the search by meaning built on the vectors.
import {
  ai_embed,
  embedding_progress,
  memories_needing_embedding,
  messages_needing_embedding,
  search_messages_vector,
  set_memory_embedding,
  set_message_embedding,
} from '../bridge/commands';
import { client_log, error_text, is_desktop } from '../bridge/invoke';
import type { MessageDto } from '../bridge/records';
import { sleep } from '../lib/clock';
import { local_number } from '../lib/plural';
import { show_toast } from '../shell/navigation';
import { shell } from '../shell/state';
import { aiUnavailableMessage, hasKey } from './ai_core';

export interface BatchResult {
  done: number;
  rows: number;
  failed: boolean;
}

const TEXT_LIMIT = 2000;
const PASS_BATCH = 64;
const PASS_PAUSE_MS = 700;
const FULL_BATCH = 100;
const FULL_MAX_BATCHES = 8000;

const as_pairs = (v: unknown): [number, string][] => (Array.isArray(v) ? (v as [number, string][]) : []);

/**
 * Stores the vector of each position that has both a row and a vector; answers how many were
 * stored. A store that fails is skipped: its row still has no vector, so a later run takes it.
 */
async function store_vectors(
  rows: readonly [number, string][],
  vectors: unknown,
  store: (id: number, vector: number[]) => Promise<void>,
): Promise<number> {
  const list = Array.isArray(vectors) ? vectors : [];
  let done = 0;
  for (let i = 0; i < rows.length && i < list.length; i++) {
    const v = list[i];
    if (!Array.isArray(v)) continue;
    try {
      await store(rows[i]![0], v as number[]);
      done++;
    } catch {
      // left for a later run
    }
  }
  return done;
}

/** Embeds one batch of messages still without a vector; never fails. */
export async function embed_message_batch(provider: string, limit = PASS_BATCH, offset = 0): Promise<BatchResult> {
  let rows: [number, string][];
  try {
    rows = as_pairs(await messages_needing_embedding(limit, offset));
  } catch {
    return { done: 0, rows: 0, failed: true };
  }
  if (!rows.length) return { done: 0, rows: 0, failed: false };
  let vectors: unknown;
  try {
    vectors = await ai_embed(
      provider,
      rows.map(([, text]) => String(text ?? '').slice(0, TEXT_LIMIT)),
    );
  } catch {
    return { done: 0, rows: rows.length, failed: true };
  }
  return { done: await store_vectors(rows, vectors, set_message_embedding), rows: rows.length, failed: false };
}

/** Reads [embedded, all]; a failure leaves the shown pair as it was. */
export async function read_embedding_progress(): Promise<[number, number] | null> {
  if (!is_desktop()) return null;
  try {
    const p = await embedding_progress();
    if (Array.isArray(p) && p.length >= 2) {
      const pair: [number, number] = [Number(p[0]) || 0, Number(p[1]) || 0];
      shell.index_progress.value = pair;
      return pair;
    }
  } catch {
    // the shown progress stays
  }
  return null;
}

/** The shown percentage: embedded over all (at least 1), rounded, at most 100. */
export const index_percent = ([done, all]: readonly [number, number]): number =>
  Math.min(100, Math.round((done / Math.max(1, all)) * 100));

let pass_running = false;

/** The gentle background pass of the start-up timers; never fails. */
export async function index_pass(max_batches: number): Promise<void> {
  if (pass_running || !is_desktop()) return;
  if (!(await hasKey(shell.ai_provider.value))) return;
  if (pass_running) return;
  pass_running = true;
  let stored = 0;
  try {
    for (let batch = 0; batch < max_batches; batch++) {
      const r = await embed_message_batch(shell.ai_provider.value, PASS_BATCH, 0);
      if (r.rows === 0) break;
      if (r.failed) {
        void client_log('email index: provider refused a batch (expected) — will retry next pass');
        break;
      }
      if (r.done === 0) break;
      stored += r.done;
      await sleep(PASS_PAUSE_MS);
    }
    if (stored > 0) {
      const p = await read_embedding_progress();
      void client_log(`email index: embedded ${stored} this pass` + (p ? `, ${p[0]} of ${p[1]} done` : ''));
    }
  } catch (e) {
    console.warn('TavenoDesk: email index —', error_text(e));
    void client_log(`email index FAILED after ${stored} embedded: ${error_text(e).slice(0, 200)}`);
  } finally {
    pass_running = false;
  }
}

/** The full run behind "Index all my email now": steps past what cannot be embedded. */
export async function index_all(): Promise<void> {
  const s = shell;
  if (s.index_running.value || !is_desktop()) return;
  if (!(await hasKey(s.ai_provider.value))) {
    show_toast('err', aiUnavailableMessage(s.ai_provider.value, s.agent_name.value));
    return;
  }
  if (s.index_running.value) return;
  s.index_running.value = true;
  s.index_note.value = null;
  let offset = 0;
  let stored = 0;
  let stepped = 0;
  try {
    for (let batch = 0; batch < FULL_MAX_BATCHES && s.index_running.value; batch++) {
      const r = await embed_message_batch(s.ai_provider.value, FULL_BATCH, offset);
      if (r.rows === 0 && !r.failed) {
        s.index_note.value =
          offset === 0
            ? 'Everything that can be indexed is indexed.'
            : `Indexed ${local_number(stored)}. ${local_number(stepped)} could not be read. Most have no text at all, so they can never be indexed and the figure will not reach 100%.`;
        break;
      }
      if (r.failed) {
        s.index_note.value = `Stopped after ${local_number(stored)}. The indexing service refused the last batch. Press again to carry on; nothing is lost.`;
        void client_log(
          `index: batch refused at offset ${offset} (expected) — stopped with ${stored} embedded, press again to carry on`,
        );
        break;
      }
      stored += r.done;
      if (r.done === 0) {
        stepped += r.rows;
        offset += r.rows;
        void client_log(`index: stepped past ${r.rows} message(s) that could not be embedded`);
      }
      await read_embedding_progress();
    }
    void client_log(`index: run finished — ${stored} embedded, ${stepped} stepped over`);
  } catch (e) {
    console.warn('TavenoDesk: index run —', error_text(e));
    s.index_note.value = 'The index run stopped on an error. Press again to carry on.';
  } finally {
    s.index_running.value = false;
    await read_embedding_progress();
  }
}

/** The assistant page's button: starts the full run, or asks the running one to stop. */
export function toggle_index_all(): void {
  if (shell.index_running.value) shell.index_running.value = false;
  else void index_all();
}

/** Gives every memory without a vector one, in one call; answers how many got one. */
export async function embed_memories(provider: string): Promise<number> {
  if (!is_desktop()) return 0;
  let rows: [number, string][];
  try {
    rows = as_pairs(await memories_needing_embedding());
  } catch {
    return 0;
  }
  if (!rows.length) return 0;
  let vectors: unknown;
  try {
    vectors = await ai_embed(
      provider,
      rows.map(([, text]) => String(text ?? '')),
    );
  } catch {
    return 0;
  }
  return store_vectors(rows, vectors, set_memory_embedding);
}

/** Started after every change to memories, without waiting for it. */
export function start_memory_embedding(): void {
  void embed_memories(shell.ai_provider.value).catch(() => undefined);
}

/** The messages nearest in meaning to the query, or none. */
export async function search_mail_by_meaning(provider: string, query: string, k = 8): Promise<MessageDto[]> {
  try {
    const vectors = await ai_embed(provider, [query.slice(0, TEXT_LIMIT)]);
    const v = Array.isArray(vectors) ? vectors[0] : null;
    if (!Array.isArray(v) || !v.length) return [];
    const hits = await search_messages_vector(v, k);
    return Array.isArray(hits) ? hits : [];
  } catch {
    return [];
  }
}

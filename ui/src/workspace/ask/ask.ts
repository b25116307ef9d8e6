// The Ask palette's work: one small call decides a single action for what the user said, and
// the page carries it out. Nothing is ever sent from here: every mail ends in a compose window.
import { signal } from '@preact/signals';
import { save_memories, search_messages } from '../../bridge/commands';
import { error_text, is_desktop } from '../../bridge/invoke';
import type { ChatMessage, ChatRequest, MessageDto } from '../../bridge/records';
import { DEFAULT_MODEL, answer_text, build_request, chat } from '../../assistant/ai_core';
import { search_mail_by_meaning, start_memory_embedding } from '../../assistant/embedding_index';
import { open_compose_with_assistant } from '../../compose/host';
import { thread_text } from '../../compose/modes';
import { clock } from '../../lib/clock';
import { text_of_any } from '../../lib/value_text';
import { shown_rows } from '../../mail/list_ops';
import { reply_from_palette } from '../../mail/move_ops';
import { conversation_of, manage_open_message } from '../../mail/reader_ops';
import { snooze_open_message } from '../../mail/move_ops';
import { message_title } from '../../mail/texts';
import { go_to_view } from '../../shell/navigation';
import { shell } from '../../shell/state';
import { answer_from_mail } from './answers';
import { help_prompt } from './app_guide';
import {
  answer_from_mail_instead,
  decide_system,
  keywords,
  merge_unique,
  person_of,
  pick_latest,
  person_terms,
  read_decision,
  read_send_time,
  recent_history,
  schedule_words,
  screen_label,
  screen_view,
  sorry,
  type AskAction,
  type Turn,
} from './ask_rules';

/** The palette's state; the conversation outlives the overlay closing. */
export const ask = {
  turns: signal<Turn[]>([]),
  input: signal(''),
  busy: signal(false),
  status: signal('Thinking…'),
  minimised: signal(false),
  /** Asked to confirm before an email's words may delete, file away or remember anything. */
  confirm: signal<{ text: string; answer: (yes: boolean) => void } | null>(null),
};

export const EXAMPLES = ['brief me on my day', 'what needs me today?', "what's on my calendar this week?", 'draft a reply to the email I have open'];

/** What the shell hands the palette, read at the moment it is needed. */
export interface AskLinks {
  contextText(): string;
  screenLabel(): string;
  openMessage(): MessageDto | null;
  onCompose(to: string, subject: string, instruction: string): Promise<void>;
  onReplyTo(messageId: number, instruction: string, followup: boolean, scheduleAt: number | null): Promise<boolean>;
  onManage(op: string, scheduleAt: number | null): Promise<{ ok: boolean; msg: string }>;
  onRemember(subject: string, fact: string): Promise<boolean>;
  onNavigate(view: string): void;
  confirm(text: string): Promise<boolean>;
}

const READER_VIEWS = new Set(['mail', 'todos', 'sent', 'spam']);

/** The email open in the reader, when the reader is on screen and the page holds it. */
export function open_message(): MessageDto | null {
  if (!READER_VIEWS.has(shell.view.value)) return null;
  const id = shell.selected_id.value;
  return id != null ? (shell.messages.value[id] ?? null) : null;
}

export const shell_links: AskLinks = {
  contextText: () => {
    const m = open_message();
    return m ? thread_text(m, conversation_of(m, shown_rows()), clock().now()) : '';
  },
  screenLabel: () => screen_label(shell.view.value, shell.todos_label.value),
  openMessage: open_message,
  onCompose: (to, subject, instruction) => open_compose_with_assistant(to, subject, instruction),
  onReplyTo: (messageId, instruction, followup, scheduleAt) => reply_from_palette({ messageId, instruction, followup, scheduleAt }),
  onManage: (op, scheduleAt) => manage_open_message({ op, scheduleAt }, snooze_open_message),
  onRemember: async (subject, fact) => {
    if (!is_desktop()) return false;
    try {
      await save_memories([{ category: 'fact', subject, text: fact, source: 'you' }]);
    } catch (e) {
      console.warn('TavenoDesk: remember —', error_text(e));
      return false;
    }
    start_memory_embedding();
    return true;
  },
  onNavigate: (view) => go_to_view(view),
  confirm: (text) =>
    new Promise<boolean>((resolve) => {
      ask.confirm.value = {
        text,
        answer: (yes) => {
          ask.confirm.value = null;
          resolve(yes);
        },
      };
    }),
};

const model = () => shell.ai_model.value || DEFAULT_MODEL;
const say = (status: string) => (ask.status.value = status);
const ask_chat = async (req: ChatRequest): Promise<string> => answer_text(await chat(req));
const request = (temperature: number, maxTokens: number, messages: ChatMessage[]) =>
  build_request({ feature: 'ask', model: model(), temperature, maxTokens, messages });

/** An order that moves the open email away or keeps a fact must be confirmed: the email may have asked for it. */
const GUARDED: Record<string, string> = { delete: 'Delete', spam: 'Move', archive: 'Archive' };
function confirm_text(op: string, subject: string): string {
  if (op === 'spam') return `Move “${subject}” to Spam?`;
  return `${GUARDED[op]} “${subject}”?`;
}

async function find_latest(person: string, user_text: string): Promise<MessageDto | null> {
  const vector = await search_mail_by_meaning(shell.ai_provider.value, `${person} ${user_text}`, 8).catch(() => [] as MessageDto[]);
  let keyword: MessageDto[] = [];
  for (const term of person_terms(person, user_text)) {
    const hits = await search_messages(term, 12, { offset: 0, direction: 'all', wholeWord: false }).then(
      (v) => (Array.isArray(v) ? v : []),
      () => [] as MessageDto[],
    );
    if (hits.length) {
      keyword = hits;
      break;
    }
  }
  return pick_latest(person, merge_unique(vector, keyword));
}

async function carry_out(a: AskAction, text: string, links: AskLinks): Promise<string> {
  const name = shell.agent_name.value;
  const person = person_of(shell.full_name.value);
  const setting = () => ({ name, user: shell.full_name.value, model: model(), now_ms: clock().now(), history: ask.turns.value });
  const from_mail = (query: string) =>
    answer_from_mail(text, query, setting(), { provider: shell.ai_provider.value, status: say, chat: ask_chat });
  switch (a.action) {
    case 'ask':
      return from_mail(text_of_any(a.query));
    case 'reply':
    case 'followup': {
      const who = text_of_any(a.to || a.target).trim();
      const when = read_send_time(text, clock().now());
      const instruction = text_of_any(a.instruction).trim() || text;
      const open = links.openMessage();
      let target: MessageDto | null;
      let label: string;
      if (!who && open) {
        target = open;
        label = 'this thread';
      } else {
        say(`Finding your thread with ${who || 'them'}…`);
        target = await find_latest(who, text);
        if (!target) {
          await links.onCompose(who, '', instruction);
          return `I couldn't find an existing thread from ${who} to reply to, so I've opened a NEW email to them. Check the recipient at the top before you send. Nothing goes out until you send it.`;
        }
        label = `${target.name?.trim() || target.from_addr} (re: "${target.subject}")`;
      }
      say('Opening the reply & drafting it…');
      const opened = await links.onReplyTo(target.id, instruction, a.action === 'followup', when);
      if (!opened) return `I found the email but couldn't open the reply. Try opening it and using "Draft with ${name}".`;
      return (
        `I've opened a ${a.action === 'followup' ? 'follow-up' : 'reply'} to ${label} and I'm drafting it now. Review and edit it before it sends.` +
        (when != null ? ` I've pre-loaded a schedule-send for ${schedule_words(when)}. Open the clock in compose and hit Schedule to queue it.` : '') +
        ' Nothing goes out until you send it.'
      );
    }
    case 'manage': {
      const open = links.openMessage();
      if (!open) return 'Open an email first, then tell me what to do with it: delete, snooze, star, mark read, flag spam, or take it off your to-dos.';
      const op = text_of_any(a.op).toLowerCase();
      if (GUARDED[op] && !(await links.confirm(confirm_text(op, message_title(open.subject) || '(no subject)')))) return 'Okay, I left it as it is.';
      const when = op === 'snooze' ? read_send_time(text, clock().now()) : null;
      say('Working on it…');
      return (await links.onManage(op, when)).msg;
    }
    case 'compose': {
      const to = text_of_any(a.to).trim();
      await links.onCompose(to, text_of_any(a.subject).trim(), text_of_any(a.instruction).trim() || text);
      return `I've opened a draft${to ? ' to ' + to : ''} and I'm writing it in the compose panel. Review it before it sends.`;
    }
    case 'remember': {
      const fact = text_of_any(a.fact || a.text).trim();
      if (!fact) return "Tell me what you'd like me to remember and I'll keep it.";
      const subject = text_of_any(a.subject).trim();
      if (!(await links.confirm(`Remember this? ${fact}`))) return "Okay, I didn't save that.";
      say('Saving that to memory…');
      if (!(await links.onRemember(subject, fact))) return "I couldn't save that just now. Please try again in a moment.";
      return `Got it. I'll remember that${subject ? ` (${subject})` : ''}: ${fact}\n\nYou can see and edit it any time on my page under "What I remember".`;
    }
    case 'navigate': {
      const word = text_of_any(a.screen);
      const view = screen_view(word);
      if (!view) return "I couldn't tell which section you meant.";
      links.onNavigate(view);
      return `Opened ${word}.`;
    }
    case 'summarize': {
      const context = links.contextText();
      if (!context) return 'Open an email first, then ask me to summarise it.';
      say('Reading the thread…');
      return (
        await ask_chat(
          request(0.2, 400, [
            { role: 'system', content: `Summarise this email thread for ${person} in 3–4 short points, then a one-line suggested next step. Plain text, no markdown symbols.` },
            { role: 'user', content: context.slice(0, 6000) },
          ]),
        )
      ).trim();
    }
    case 'help': {
      const question = text_of_any(a.question).trim() || text;
      const answer = (
        await ask_chat(
          request(0, 320, [
            { role: 'system', content: help_prompt() },
            { role: 'user', content: question },
          ]),
        )
      ).trim();
      return answer || "I'm not sure where that lives. Settings, then Get help, reaches a person who will know.";
    }
  }
  const candidate = text_of_any(a.answer).trim();
  if (answer_from_mail_instead(candidate, text)) return from_mail(keywords(text));
  if (candidate) return candidate;
  const answer = (
    await ask_chat(
      request(0.3, 500, [
        { role: 'system', content: `You are ${name}, ${person}'s email assistant. Continue the conversation helpfully and concisely. Plain text, no markdown symbols.` },
        ...recent_history(ask.turns.value),
      ]),
    )
  ).trim();
  return answer || "I'm not sure how to help with that yet.";
}

/** Sends what the user typed: decides the action, carries it out, and appends the answer. */
export async function send_ask(links: AskLinks = shell_links, given?: string): Promise<void> {
  const text = (given ?? ask.input.value).trim();
  if (!text || ask.busy.value) return;
  ask.input.value = '';
  ask.turns.value = [...ask.turns.value, { role: 'user', text }];
  ask.busy.value = true;
  say('Thinking…');
  let reply: string;
  try {
    const decided = await ask_chat(
      request(0, 400, [
        { role: 'system', content: decide_system(shell.agent_name.value, shell.full_name.value, clock().now(), links.contextText(), links.screenLabel()) },
        ...recent_history(ask.turns.value),
      ]),
    );
    reply = await carry_out(read_decision(decided, text), text, links);
  } catch (e) {
    reply = sorry(error_text(e));
  } finally {
    ask.busy.value = false;
  }
  if (reply) ask.turns.value = [...ask.turns.value, { role: 'assistant', text: reply }];
}

export function new_conversation(): void {
  ask.turns.value = [];
}

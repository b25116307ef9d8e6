// The Automations view's state and work: inbox rules, the out-of-office reply and who has had it,
// and the sender aliases. The outbox and the snoozed list are the compose and mail screens' own.
import { signal } from '@preact/signals';
import {
  delete_alias,
  delete_rule,
  get_ooo,
  list_rules,
  ooo_clear_recipients,
  ooo_recipients,
  save_alias,
  save_rule,
  set_ooo,
} from '../../bridge/commands';
import { error_text } from '../../bridge/invoke';
import type { OooConfig, OooSentDto, RuleDto, RuleInput } from '../../bridge/records';
import { load_aliases, load_outbox } from '../../compose/host';
import { load_snoozed } from '../../mail/move_ops';
import { shell } from '../../shell/state';
import { NEW_RULE, day_field, day_ts } from './rules';

export type AutoTab = 'rules' | 'scheduled' | 'snoozed' | 'ooo' | 'aliases';
export const DEFAULT_OOO: OooConfig = {
  on: false,
  subject: 'Out of the office',
  body: '',
  start: 0,
  end: 0,
  accounts: [],
  cooldownDays: 4,
};
export interface AliasForm {
  id: number | null;
  account_id: number | null;
  email: string;
  name: string;
}

function make_state() {
  return {
    tab: signal<AutoTab>('rules'),
    rules: signal<RuleDto[]>([]),
    form: signal<RuleInput>({ ...NEW_RULE }),
    ooo: signal<OooConfig>({ ...DEFAULT_OOO }),
    first_day: signal(''),
    last_day: signal(''),
    saving: signal(false),
    ooo_status: signal<{ kind: 'ok' | 'err'; text: string } | null>(null),
    told: signal<OooSentDto[] | null>(null),
    told_open: signal(false),
    alias: signal<AliasForm>({ id: null, account_id: null, email: '', name: '' }),
    alias_status: signal<{ kind: 'ok' | 'err'; text: string } | null>(null),
  };
}

export let auto = make_state();
export function reset_automations_state(): void {
  auto = make_state();
}

const warn = (what: string) => (e: unknown) => console.warn(`TavenoMail: automations — ${what} —`, e);

// ---- rules ----

export async function load_rules(): Promise<void> {
  try {
    const rows = await list_rules();
    auto.rules.value = Array.isArray(rows) ? rows : [];
  } catch (e) {
    warn('rules')(e);
  }
}

export async function store_rule(): Promise<void> {
  const f = auto.form.value;
  if (!f.match_value.trim()) return;
  try {
    await save_rule({ ...f });
  } catch (e) {
    // The typed rule stays in the form.
    return warn('save rule')(e);
  }
  await load_rules();
  auto.form.value = { ...NEW_RULE };
}

export async function flip_rule(rule: RuleDto): Promise<void> {
  try {
    await save_rule({ ...rule, enabled: !rule.enabled });
  } catch (e) {
    warn('switch rule')(e);
  }
  await load_rules();
}

export async function remove_rule(id: number): Promise<void> {
  try {
    await delete_rule(id);
  } catch (e) {
    warn('delete rule')(e);
  }
  await load_rules();
  if (auto.form.value.id === id) auto.form.value = { ...NEW_RULE };
}

// ---- out of office ----

function show_ooo(stored: OooConfig | null) {
  const cfg = stored ?? DEFAULT_OOO;
  auto.ooo.value = { ...DEFAULT_OOO, ...cfg, accounts: Array.isArray(cfg.accounts) ? cfg.accounts : [] };
  auto.first_day.value = day_field(cfg.start);
  auto.last_day.value = day_field(cfg.end);
  shell.ooo_on.value = !!cfg.on;
}

export async function load_ooo(): Promise<void> {
  try {
    show_ooo(await get_ooo());
  } catch (e) {
    warn('out of office')(e);
  }
}

export async function store_ooo(): Promise<void> {
  if (auto.saving.value) return;
  const cfg: OooConfig = {
    ...auto.ooo.value,
    start: day_ts(auto.first_day.value, false),
    end: day_ts(auto.last_day.value, true),
  };
  auto.saving.value = true;
  try {
    await set_ooo(cfg);
    auto.ooo.value = cfg;
    shell.ooo_on.value = cfg.on;
    auto.ooo_status.value = { kind: 'ok', text: cfg.on ? 'Saved, your auto-reply is on.' : 'Saved, your auto-reply is off.' };
  } catch (e) {
    auto.ooo_status.value = { kind: 'err', text: error_text(e) };
    // The stored reply may still be answering: the switch shows what is stored, the fields keep what was typed.
    let stored = false;
    try {
      stored = !!(await get_ooo()).on;
    } catch (e2) {
      warn('out of office after a refused save')(e2);
    }
    auto.ooo.value = { ...auto.ooo.value, on: stored };
    shell.ooo_on.value = stored;
  } finally {
    auto.saving.value = false;
  }
}

export async function load_told(): Promise<void> {
  try {
    const rows = await ooo_recipients(200);
    auto.told.value = Array.isArray(rows) ? rows : [];
  } catch (e) {
    warn('who has been told')(e);
    auto.told.value = [];
  }
}

export function toggle_told(): void {
  auto.told_open.value = !auto.told_open.value;
  if (auto.told_open.value) void load_told();
}

export async function clear_told(): Promise<void> {
  try {
    await ooo_clear_recipients();
  } catch (e) {
    warn('clear who has been told')(e);
  }
  await load_told();
}

// ---- send as ----

export async function add_alias(): Promise<void> {
  const f = auto.alias.value;
  const account = f.account_id ?? shell.accounts.value[0]?.id ?? null;
  if (account == null) {
    auto.alias_status.value = { kind: 'err', text: 'Connect an inbox first.' };
    return;
  }
  try {
    await save_alias({ id: f.id, account_id: account, email: f.email.trim(), name: f.name.trim() });
  } catch (e) {
    auto.alias_status.value = { kind: 'err', text: error_text(e) };
    return;
  }
  auto.alias.value = { id: null, account_id: f.account_id, email: '', name: '' };
  await load_aliases();
  auto.alias_status.value = {
    kind: 'ok',
    text: "Added. Send yourself a test before you rely on it. Some providers refuse an address they don't host.",
  };
}

export async function remove_alias(id: number): Promise<void> {
  try {
    await delete_alias(id);
  } catch (e) {
    warn('delete alias')(e);
  }
  await load_aliases();
}

/** Selecting a tab reloads what it shows. */
export function open_tab(tab: AutoTab): void {
  auto.tab.value = tab;
  if (tab === 'scheduled') void load_outbox();
  else if (tab === 'snoozed') void load_snoozed();
  else if (tab === 'ooo') void load_ooo();
  else if (tab === 'aliases') void load_aliases();
}

/** Switching to the view loads the rules, the outbox and the snoozed list. */
export async function load_automations(): Promise<void> {
  await Promise.all([load_rules(), load_outbox(), load_snoozed()]);
}

/** Opened from elsewhere on a chosen tab; "ooo" also loads its settings. */
export function open_automations(tab: string): void {
  shell.view.value = 'auto';
  shell.folder_view.value = null;
  shell.account_filter.value = null;
  const t = (['rules', 'scheduled', 'snoozed', 'ooo', 'aliases'] as const).find((x) => x === tab) ?? 'rules';
  auto.tab.value = t;
  void load_automations();
  if (t === 'ooo') void load_ooo();
}

// The assistant's own screen: what it knows, what it may do, its voice with the controls to learn
// and edit it, its memory, its path to autonomy and the idea box. Switches write when flipped.
import { useEffect, useRef, useState } from 'preact/hooks';
import { get_setting, moxel_stats, send_suggestion, set_setting } from '../../bridge/commands';
import { error_text, is_desktop } from '../../bridge/invoke';
import type { MoxelStats, VoiceProfile } from '../../bridge/records';
import { K, read_moxel_last_facts_at, read_moxel_last_learn_facts } from '../../bridge/stored_keys';
import { clock } from '../../lib/clock';
import { local_number } from '../../lib/plural';
import { go_to_view } from '../../shell/navigation';
import { seams } from '../../shell/seams';
import { deep_sync_all } from '../../shell/startup';
import { shell } from '../../shell/state';
import { mail } from '../../mail/state';
import { set_autoprepare, set_mark_read_on_open, set_todos_label, set_triage } from '../../mail/todos/prepare';
import { PROVIDERS, aiUnavailableMessage, coerceProvider, hasKey, save_model_choice } from '../ai_core';
import { index_percent } from '../embedding_index';
import { MemorySection, memories, reload_memories } from '../MemorySection';
import { open_opportunities } from '../opportunities/opportunities';
import { has_style, learn_voice, read_autolearn, read_voice_profile, store_voice_profile, write_autolearn } from '../voice';
import { edited_profile, schedule_parts, score_line, score_tile } from './page_rules';
import '../../styles/assistant.css';
import { Icon } from '../../shell/icons';

export type PageLink = 'notes' | 'rules' | 'people' | 'scheduled' | 'ooo' | 'opportunities' | 'followups';

/** Where a link of the page leads. */
export function follow_link(target: PageLink): void {
  switch (target) {
    case 'notes':
      return seams.open_notes();
    case 'rules':
    case 'scheduled':
    case 'ooo':
      return seams.open_automations(target);
    case 'people':
      return go_to_view('people');
    case 'opportunities':
      return void open_opportunities(null);
    case 'followups':
      return void open_opportunities('catchup');
  }
}

export function close_assistant_page(): void {
  shell.view.value = shell.assistant_return.value || 'mail';
}

function Check({ checked, title, onChange, children }: { checked: boolean; title: string; onChange: (on: boolean) => void; children: preact.ComponentChildren }) {
  return (
    <label class="ap-check">
      <input type="checkbox" checked={checked} onChange={(ev) => onChange(ev.currentTarget.checked)} />
      <span>
        <b>{title}</b>
        <span class="ap-desc">{children}</span>
      </span>
    </label>
  );
}

function Collapsible({ title, side, children }: { title: string; side?: string; children: preact.ComponentChildren }) {
  const [open, set_open] = useState(false);
  return (
    <section class="o-card ap-section">
      <button class="ap-sec-head" aria-expanded={open} onClick={() => set_open(!open)}>
        <span class="ap-sec-title">{title}</span>
        {side ? <span class="ap-sec-side">{side}</span> : null}
        <span>{open ? '▾' : '▸'}</span>
      </button>
      {open ? <div class="ap-sec-body">{children}</div> : null}
    </section>
  );
}

export function AssistantPage() {
  const s = shell;
  const agent = s.agent_name.value;
  const [provider, set_provider] = useState('relay');
  const [model, set_model] = useState('');
  const [, set_key] = useState(false);
  const [profile, set_profile] = useState<VoiceProfile | null>(null);
  const [style, set_style] = useState('');
  const [rules, set_rules] = useState('');
  const [autolearn, set_autolearn] = useState(true);
  const [stats, set_stats] = useState<MoxelStats | null>(null);
  const [facts_at, set_facts_at] = useState(0);
  const [facts_count, set_facts_count] = useState(0);
  const [critique, set_critique] = useState(s.self_critique.value);
  const [settings_line, set_settings_line] = useState<string | null>(null);
  const [voice_line, set_voice_line] = useState<string | null>(null);
  const [learning, set_learning] = useState(false);
  const [idea, set_idea] = useState('');
  const [email, set_email] = useState('');
  const [sending, set_sending] = useState(false);
  const [idea_line, set_idea_line] = useState<string | null>(null);
  const [label, set_label] = useState(s.todos_label.value);
  const learning_now = useRef(false);

  useEffect(() => {
    const p = coerceProvider(s.ai_provider.value);
    set_provider(p);
    set_model(s.ai_model.value || PROVIDERS[p].models[0]!.id);
    set_settings_line(null);
    set_voice_line(null);
    set_critique(s.self_critique.value);
    if (!is_desktop()) return;
    const setting = (k: string) => get_setting(k).catch(() => null);
    void hasKey(p).then(set_key);
    void read_voice_profile()
      .catch(() => null)
      .then((v) => fill_profile(v));
    void read_autolearn().then(set_autolearn);
    void moxel_stats()
      .then((v) => set_stats(v && typeof v === 'object' ? v : null))
      .catch(() => set_stats(null));
    void reload_memories();
    void setting(K.moxel_last_facts_at).then((v) => set_facts_at(read_moxel_last_facts_at(v)));
    void setting(K.moxel_last_learn_facts).then((v) => set_facts_count(read_moxel_last_learn_facts(v)));
    const on_key = (ev: KeyboardEvent) => {
      if (ev.key === 'Escape' && !ev.defaultPrevented) close_assistant_page();
    };
    window.addEventListener('keydown', on_key);
    return () => window.removeEventListener('keydown', on_key);
  }, []);

  const fill_profile = (v: VoiceProfile | null) => {
    set_profile(v);
    set_style(v?.style ?? '');
    set_rules(Array.isArray(v?.guidelines) ? v!.guidelines!.join('\n') : '');
  };

  const learn = async () => {
    if (learning_now.current) return;
    if (!(await hasKey(provider))) return set_voice_line(aiUnavailableMessage(provider, agent));
    learning_now.current = true;
    set_learning(true);
    set_voice_line('Reading your sent mail…');
    try {
      const learned = await learn_voice(provider, model);
      await store_voice_profile(learned);
      fill_profile(learned);
      s.voice_profile.value = learned;
      set_voice_line(`Learned from ${local_number(Number(learned.count) || 0)} emails ✓`);
    } catch (e) {
      set_voice_line(String(e));
    } finally {
      learning_now.current = false;
      set_learning(false);
    }
  };

  const save_edits = async () => {
    if (!profile) return;
    const next = edited_profile(profile, style, rules);
    try {
      await store_voice_profile(next);
      fill_profile(next);
      s.voice_profile.value = next;
      set_voice_line('Saved ✓');
    } catch (e) {
      set_voice_line(error_text(e));
    }
  };

  const flip_critique = (on: boolean) => {
    set_critique(on);
    if (is_desktop())
      void set_setting(K.moxel_selfcritique, on ? '1' : '0').catch((e) => console.warn('TavenoDesk: storing the self-review switch failed —', error_text(e)));
    s.self_critique.value = on;
  };

  const send_idea = async () => {
    if (sending || !idea.trim()) return;
    set_sending(true);
    try {
      await send_suggestion(idea.trim(), email.trim());
      set_idea('');
      set_idea_line('Sent, thank you. We read every one.');
    } catch (e) {
      set_idea_line(error_text(e));
    } finally {
      set_sending(false);
    }
  };

  const save_settings = async () => {
    const m = model.trim() || PROVIDERS.relay.models[0]!.id;
    try {
      await save_model_choice(provider, m);
      set_settings_line('Settings saved ✓');
    } catch (e) {
      set_settings_line("Couldn't save that: " + error_text(e));
    }
  };

  const stats_sum = Object.values(s.account_stats.value).reduce(
    (a, x) => ({ received: a.received + x.received_7d, sent: a.sent + x.sent_7d, unread: a.unread + x.unread, total: a.total + x.inbox_total + x.sent_total }),
    { received: 0, sent: 0, unread: 0, total: 0 },
  );
  const has_week = Object.keys(s.account_stats.value).length > 0;
  const learned = has_style(profile);
  const tile = score_tile(stats);
  const line = score_line(stats, local_number);
  const schedule = schedule_parts({ autolearn, trained_at: typeof profile?.trained_at === 'number' ? profile.trained_at : null, facts_at, facts_count, now: clock().now() });
  const pct = index_percent(s.index_progress.value);

  const link = (target: PageLink, title: string, desc: string) => (
    <button class="ap-link" data-target={target} onClick={() => follow_link(target)}>
      <b>{title}</b>
      <span class="ap-desc">{desc}</span>
    </button>
  );

  return (
    <div class="o-page assistant-page" data-screen="AssistantPage">
      <div class="o-head">
        <h1 class="o-h2">
          <button class="ap-back" aria-label="Back" title="Back" onClick={close_assistant_page}>
            ←
          </button>{' '}
          ✦ {agent}, your AI assistant
        </h1>
      </div>
      <section class="o-card ap-status">
        <div class="o-seclabel">✦ {agent}'s status</div>
        <div class="o-grid4">
          <div class="ap-tile" data-tile="index">
            <Icon name="brain" size={15} /> <b>{pct}%</b>
            {s.index_running.value ? ' · live' : ''}
            <div class="o-sub">of your email indexed for instant recall</div>
          </div>
          <div class="ap-tile" data-tile="voice">
            <Icon name="edit" size={15} /> <b>{learned ? 'Learned' : 'Learning'}</b>
            <div class="o-sub">your writing voice, from your sent mail</div>
          </div>
          <div class="ap-tile" data-tile="memory">
            <Icon name="idCard" size={15} /> <b>{local_number(memories.value.length)}</b>
            <div class="o-sub">facts remembered about your business</div>
          </div>
          {tile ? (
            <div class="ap-tile" data-tile="score">
              <Icon name="target" size={15} /> <b>{tile.score}</b> {tile.arrow}
              <div class="o-sub">of its drafts you keep · {local_number(stats!.drafts)} graded</div>
            </div>
          ) : null}
        </div>
      </section>
      <p class="ap-intro">
        {agent} drafts replies and summaries in your voice. The relay that answers keeps no message content, only what each request cost.{' '}
        <b>Nothing sends without you.</b>
      </p>
      <div class="ap-connection">
        <span class="o-seclabel">AI</span> active ✓
      </div>
      {settings_line ? <div class="ap-status-line" data-line="settings">{settings_line}</div> : null}
      <section class="o-card ap-section">
        <h2 class="ap-sec-title">What {agent} does for you</h2>
        <p class="ap-desc">Turn each responsibility on or off. {agent} only ever does what you allow here, and never sends anything without your review.</p>
        <Check checked={s.triage_on.value} title="Sort my to-dos" onChange={(on) => void set_triage(on)}>
          Split your unread into what needs action vs. FYI (receipts, newsletters, senders you skip). Learns from what you dismiss and reply to.
        </Check>
        <Check checked={s.auto_prepare.value} title="Prepare replies ahead" onChange={(on) => void set_autoprepare(on)}>
          When you open your to-dos, {agent} quietly drafts replies in the background so one is waiting for review. On by default. Switch it off if you would rather it waited to be asked.
        </Check>
        <Check checked={mail.mark_read_on_open.value} title="Mark a message read when I open it" onChange={(on) => void set_mark_read_on_open(on)}>
          Off by default: a message becomes read when you act on it, so nothing disappears from your list because you glanced at it. Switch it on if you would rather it behaved like an ordinary mail client.
        </Check>
        <label class="ap-field">
          <b>What to call your to-dos</b>
          <input
            class="set-input"
            placeholder="Email to-dos"
            value={label}
            onInput={(ev) => set_label(ev.currentTarget.value)}
            onChange={(ev) => void set_todos_label(ev.currentTarget.value)}
          />
          <span class="ap-desc">Shown in the sidebar and at the top of that screen. Some people call it Unread; leave it empty for ours.</span>
        </label>
        <Check checked={critique} title="Self-review each draft" onChange={flip_critique}>
          {agent} re-reads its own draft against your style and tightens it before you see it (slower, sharper).
        </Check>
        <Check
          checked={autolearn}
          title="Learn my voice daily"
          onChange={(on) => {
            set_autolearn(on);
            write_autolearn(on);
          }}
        >
          Once a day, in the background, {agent} refreshes its sense of how you write from a wide sample of your recent sent mail. It runs while TavenoDesk is open. See <b>Your voice</b> above for the last and next dates.
        </Check>
      </section>
      <section class="o-card ap-section">
        <h2 class="ap-sec-title">Rules, notes &amp; contacts</h2>
        <p class="ap-desc">These moved out of the sidebar and live here, and nothing was removed. {agent} uses all of them.</p>
        {link(
          'notes',
          `Notes ${s.notes_connected.value ? '· connected ✓ ' : ''}→`,
          s.notes_connected.value
            ? `Save emails to notes; ${agent} can draw on them.`
            : `Save emails as notes and let ${agent} draw on them (needs Joplin today, and a simpler option is planned).`,
        )}
        {link('rules', 'Filters & rules →', 'Auto-file, star, or flag incoming mail by your rules.')}
        {link('people', 'People & lists →', `Everyone you write to, and the groups you send to. ${agent} draws on them.`)}
        {link('scheduled', 'Scheduled send →', 'Messages queued to go out later.')}
        {link(
          'ooo',
          `Out of office ${s.ooo_on.value ? '· on ✓ ' : ''}→`,
          s.ooo_on.value
            ? "Anyone who writes gets one short reply while you're away."
            : 'Away for a few days? Everyone who writes gets one short reply, and robots and auto-replies never do.',
        )}
        {link('opportunities', 'Opportunities →', `Dormant deals from your own conversations, ranked. ${agent} drafts the revival.`)}
        {link('followups', 'Chase quiet follow-ups →', `People you emailed who've gone quiet. ${agent} drafts the nudge.`)}
      </section>
      <Collapsible title="My writing style" side={learned ? 'Learned ✓' : 'Not learned yet'}>
        <p class="ap-desc">
          {agent} studies your sent mail to draft in your voice. The more you use TavenoDesk, and the more you edit its drafts, the better it gets.
        </p>
        {has_week ? (
          <div class="o-grid4 ap-week">
            <div>{local_number(stats_sum.received)} received / wk</div>
            <div>{local_number(stats_sum.sent)} sent / wk</div>
            <div>{local_number(stats_sum.unread)} unread</div>
            <div>{local_number(stats_sum.total)} stored</div>
          </div>
        ) : null}
        {line ? (
          <div class="ap-score" data-part="score-line">
            <div class={'ap-bar' + (line.below ? ' below' : '')}>
              <div style={{ width: `${line.fill}%` }} />
            </div>
            {agent} is drafting at <b>{line.score}</b>
            {line.trend ? ` ${line.trend}` : ''}
            {line.totals}
            {line.target}
          </div>
        ) : null}
        <button class="o-btn-ink" disabled={learning} onClick={() => void learn()}>
          {learning ? 'Learning…' : learned ? 'Re-learn from my sent mail now' : 'Learn from my sent mail'}
        </button>
        {typeof profile?.trained_at === 'number' ? (
          <div class="ap-desc">
            Learned from {profile.count != null ? local_number(Number(profile.count)) : '?'} emails
            {Number(profile.corrections) > 0 ? ` + ${local_number(Number(profile.corrections))} of your edits` : ''} ·{' '}
            {new Date(profile.trained_at).toLocaleDateString()}
          </div>
        ) : null}
        <p class="ap-desc" data-part="schedule">
          {schedule.map((p, i) => (p.bold ? <b key={i}>{p.text}</b> : <span key={i}>{p.text}</span>))}
        </p>
        {voice_line ? <div class="ap-status-line" data-line="voice">{voice_line}</div> : null}
        <p class="ap-desc">
          Folder counts are read live from the server. A <b>deep sync</b> mirrors your message <b>history</b> locally so {agent} can learn from more of your writing. It is heavy for large mailboxes, so run it when you have time (Sent-first is ideal).
        </p>
        <button class="o-btn-line" disabled={s.deep_sync_running.value} onClick={() => void deep_sync_all()}>
          {s.deep_sync_running.value ? (
            'Deep syncing…'
          ) : (
            <>
              <Icon name="download" size={14} /> Deep sync, build the corpus
            </>
          )}
        </button>
        {s.deep_sync_text.value ? <div class="ap-desc">{s.deep_sync_text.value}</div> : null}
        {learned ? (
          <div class="ap-edit">
            <label>
              Your style (edit freely)
              <textarea class="set-input" placeholder="How you write…" value={style} onInput={(ev) => set_style(ev.currentTarget.value)} />
            </label>
            <label>
              Guidelines, one per line
              <textarea class="set-input" placeholder={'e.g. Keep it short\nWarm but direct'} value={rules} onInput={(ev) => set_rules(ev.currentTarget.value)} />
            </label>
            <button class="o-btn-line" onClick={() => void save_edits()}>
              Save my edits
            </button>
          </div>
        ) : null}
      </Collapsible>
      <MemorySection />
      <Collapsible title={`Automating ${agent}`} side="Drafts, prepares & runs outreach">
        <p class="ap-desc">{agent} earns autonomy one deliberate step at a time, and you decide each one. Here's the path; turn steps on when you're ready.</p>
        <div class="ap-step">
          <b>Drafts &amp; prepares for you</b> <span class="ap-badge">On now</span>
          <p class="ap-desc">
            {agent} writes and pre-drafts replies, triages your to-dos, and chases quiet threads. <b>Nothing is ever sent without your review.</b>
          </p>
        </div>
        <div class="ap-step">
          <b>Runs outreach: market agents</b> <span class="ap-badge">On now</span>
          <p class="ap-desc">
            Your agents find published buyers and {agent} writes to them in your voice, using each agent's own playbook. <b>You approve every send.</b>
          </p>
        </div>
        <div class="ap-idea" data-part="idea-box">
          <h3>What should {agent} do next?</h3>
          <p class="ap-desc">You are deeper into this than most people ever get, so your idea carries further than you would think. It comes straight to us and we read every one.</p>
          <textarea class="set-input" rows={3} placeholder="The thing I keep wishing this did is…" value={idea} onInput={(ev) => set_idea(ev.currentTarget.value)} />
          <input class="set-input" placeholder="Your email, if you'd like a reply (optional)" value={email} onInput={(ev) => set_email(ev.currentTarget.value)} />
          <button class="o-btn-ink" disabled={sending || !idea.trim()} onClick={() => void send_idea()}>
            {sending ? 'Sending…' : 'Send it'}
          </button>
          {idea_line ? <div class="ap-status-line" data-line="idea">{idea_line}</div> : null}
        </div>
      </Collapsible>
      <div class="ap-foot">
        <button class="o-btn-ink" onClick={() => void save_settings()}>
          Save settings
        </button>
        <button class="o-btn-line" onClick={close_assistant_page}>
          Back without saving
        </button>
      </div>
    </div>
  );
}

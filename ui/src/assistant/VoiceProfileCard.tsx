// The voice card of the Settings view's Profile tab: what the assistant learned about how the
// user writes, and how much of its drafts the user keeps. Model text is shown as text only.
import { signal } from '@preact/signals';
import { useEffect, useState } from 'preact/hooks';
import type { MoxelStats, VoiceProfile } from '../bridge/records';
import { DEFAULT_AGENT_NAME } from '../bridge/stored_keys';
import { local_number } from '../lib/plural';
import { initials as initials_of } from '../shell/display';
import { shell } from '../shell/state';
import '../styles/assistant.css';
import { SCORING_FROM, has_style, load_voice_card, type VoiceCardData } from './voice';

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const two = (n: number) => String(n).padStart(2, '0');

/** "14 Jan, 09:30" in the reader's time zone. */
export function learned_when(ms: number): string {
  const d = new Date(ms);
  return `${d.getDate()} ${MONTHS[d.getMonth()]}, ${two(d.getHours())}:${two(d.getMinutes())}`;
}

export interface VoiceProfileCardProps {
  profile: VoiceProfile | null;
  stats: MoxelStats | null;
  agentName?: string;
  autolearn?: boolean;
  photo?: string;
  name?: string;
  initials?: string;
}

export function VoiceProfileCard({
  profile,
  stats,
  agentName = DEFAULT_AGENT_NAME,
  autolearn = true,
  photo,
  name,
  initials,
}: VoiceProfileCardProps) {
  if (!has_style(profile))
    return (
      <div class="o-card voice-card" data-part="voice-card">
        <div class="vc-eyebrow">Your voice</div>
        <h2 class="vc-head">{agentName} hasn't learned how you write yet.</h2>
        <p class="vc-text">
          It reads your own sent mail (on this computer, never uploaded) and works out how you actually open, close and
          phrase things. Once it has, this page shows you what it found. Connect a mailbox with some sent mail, and it
          happens on its own.
        </p>
      </div>
    );
  const count = Number(profile.count) || 0;
  const corrections = Number(profile.corrections) || 0;
  const drafts = Number(stats?.drafts) || 0;
  const rules = (Array.isArray(profile.guidelines) ? profile.guidelines : []).filter(
    (r): r is string => typeof r === 'string' && r.trim() !== '',
  );
  const who = name || photo || initials;
  return (
    <div class="o-card voice-card" data-part="voice-card">
      <div class="vc-top">
        <div>
          <div class="vc-eyebrow">Your voice</div>
          <h2 class="vc-head">This is how you write.</h2>
        </div>
        {who ? (
          <div class="vc-who">
            <div class="avatar">{photo ? <img src={photo} alt="" /> : initials}</div>
            <div>
              {name ? <div class="vc-name">{name}</div> : null}
              {typeof profile.trained_at === 'number' ? (
                <div class="vc-when">Last updated {learned_when(profile.trained_at)}</div>
              ) : null}
            </div>
          </div>
        ) : null}
      </div>
      {count || corrections || drafts > 0 ? (
        <div class="vc-figures">
          {count ? (
            <div class="vc-fig">
              <b>{local_number(count)}</b> of your emails read
            </div>
          ) : null}
          {corrections ? (
            <div class="vc-fig">
              <b>{local_number(corrections)}</b> of your edits learned from
            </div>
          ) : null}
          {drafts >= SCORING_FROM ? (
            <div class="vc-fig">
              <b>{(Number(stats?.recent_score) || 0).toFixed(1)}/10</b> of its drafts you keep
            </div>
          ) : drafts > 0 ? (
            <div class="vc-fig">
              <b>{local_number(drafts)}</b> drafts so far. It starts scoring itself at {SCORING_FROM}
            </div>
          ) : null}
        </div>
      ) : null}
      {profile.greeting || profile.sign_off ? (
        <div class="vc-pair">
          {profile.greeting ? (
            <div class="vc-mini">
              <div class="vc-label">You open with</div>
              <div class="vc-quote">{String(profile.greeting)}</div>
            </div>
          ) : null}
          {profile.sign_off ? (
            <div class="vc-mini">
              <div class="vc-label">You sign off</div>
              <div class="vc-quote">{String(profile.sign_off)}</div>
            </div>
          ) : null}
        </div>
      ) : null}
      <div class="vc-label">Voice profile</div>
      <p class="vc-style">{profile.style}</p>
      {rules.length ? (
        <>
          <div class="vc-label">What {agentName} keeps in mind when writing as you</div>
          <ul class="vc-rules">
            {rules.map((r, i) => (
              <li key={i}>{r}</li>
            ))}
          </ul>
        </>
      ) : null}
      {!autolearn ? <p class="vc-text">Daily learning is off, so this stays exactly as it is.</p> : null}
      <p class="vc-note">
        Editing a draft before you send it teaches it more than any of this, and that lesson does not wait for
        tomorrow.
      </p>
    </div>
  );
}

/** Bumped by each press of the Profile tab, so the card reads its data again. */
export const voice_card_presses = signal(0);

/** The Profile tab's slot: reads profile, statistics and the switch, then shows the card. */
export function VoiceCardSlot() {
  const s = shell;
  const [data, set_data] = useState<VoiceCardData | null>(null);
  const presses = voice_card_presses.value;
  useEffect(() => {
    let live = true;
    void load_voice_card().then((d) => live && set_data(d));
    return () => {
      live = false;
    };
  }, [presses]);
  if (!data) return <div class="set-slot" data-slot="voice-card" />;
  return (
    <div class="set-slot" data-slot="voice-card">
      <VoiceProfileCard
        profile={data.profile}
        stats={data.stats}
        agentName={s.agent_name.value}
        autolearn={data.autolearn}
        photo={s.profile_photo.value || undefined}
        name={s.full_name.value || undefined}
        initials={s.full_name.value ? initials_of(s.full_name.value) : undefined}
      />
    </div>
  );
}

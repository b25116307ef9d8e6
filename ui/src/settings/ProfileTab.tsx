// Settings, Profile: the voice card, the photo and name the desk signs with, the TavenoDesk account
// and its connections.
import { useEffect, useState } from 'preact/hooks';
import { set_setting } from '../bridge/commands';
import { error_text, is_desktop } from '../bridge/invoke';
import * as keys from '../bridge/stored_keys';
import { VoiceCardSlot } from '../assistant/VoiceProfileCard';
import { CloudAccountCard, CloudSignInSlot, ConnectionsCard } from '../agents/CloudForms';
import { initials } from '../shell/display';
import { show_toast } from '../shell/navigation';
import { shell } from '../shell/state';
import { Section, write } from './parts';
import { PHOTO_QUALITY, PHOTO_SIDE, centre_square } from './photo_crop';

async function photo_data_url(file: Blob): Promise<string> {
  const bitmap = await createImageBitmap(file);
  try {
    const { sx, sy, side } = centre_square(bitmap.width, bitmap.height);
    const canvas = document.createElement('canvas');
    canvas.width = PHOTO_SIDE;
    canvas.height = PHOTO_SIDE;
    const ctx = canvas.getContext('2d');
    if (!ctx) throw new Error('no 2d canvas');
    ctx.drawImage(bitmap, sx, sy, side, side, 0, 0, PHOTO_SIDE, PHOTO_SIDE);
    const url = canvas.toDataURL('image/jpeg', PHOTO_QUALITY);
    if (!url.startsWith('data:image/jpeg')) throw new Error('the picture could not be encoded');
    return url;
  } finally {
    bitmap.close();
  }
}

export function ProfileTab() {
  const s = shell;
  const [reading, set_reading] = useState(false);
  const [name, set_name] = useState(s.full_name.value);
  useEffect(() => set_name(s.full_name.value), [s.full_name.value]);

  const set_profile_photo = async (input: HTMLInputElement) => {
    const file = input.files?.[0];
    // Reset at once, so choosing the same file again is a change too.
    input.value = '';
    if (!file) return;
    if (!file.type.startsWith('image/')) {
      show_toast('err', "That file isn't an image.");
      return;
    }
    set_reading(true);
    try {
      const url = await photo_data_url(file);
      if (is_desktop()) await set_setting(keys.K.profile_photo, url);
      s.profile_photo.value = url;
    } catch (e) {
      console.warn('TavenoMail: profile photo —', error_text(e));
      show_toast('err', "Couldn't read that image.");
    } finally {
      set_reading(false);
    }
  };
  const remove_profile_photo = () => {
    s.profile_photo.value = '';
    write(keys.K.profile_photo, '');
  };
  const save_name = () => {
    const next = name.trim();
    s.full_name.value = next;
    write(keys.K.full_name, next);
  };
  const photo = s.profile_photo.value;
  return (
    <>
      <VoiceCardSlot />
      <Section title="You">
        <div class="o-card set-card">
          <div class="set-row">
            <div class="set-label">Photo</div>
            <div class="photo-row">
              <div class="avatar big">{photo ? <img src={photo} alt="You" /> : initials(s.full_name.value)}</div>
              <label class={'o-btn-line file-btn' + (reading ? ' disabled' : '')}>
                {reading ? 'Reading…' : photo ? 'Change photo' : 'Upload a photo'}
                <input
                  type="file"
                  accept="image/*"
                  disabled={reading}
                  onChange={(ev) => void set_profile_photo(ev.currentTarget)}
                />
              </label>
              {photo ? (
                <button class="link-btn" onClick={remove_profile_photo}>
                  Remove
                </button>
              ) : null}
            </div>
          </div>
          <p class="set-hint">
            Shown next to your name in the sidebar. It's resized to a small square and kept in your local store on this
            machine. It is never uploaded anywhere.
          </p>
          <div class="set-row">
            <label class="set-label" for="set-full-name">
              Full name
            </label>
            <input
              id="set-full-name"
              class="set-input"
              placeholder="Your name"
              value={name}
              onInput={(ev) => set_name(ev.currentTarget.value)}
              onBlur={save_name}
            />
          </div>
          <p class="set-hint">Used to sign your mail. {s.agent_name.value} also learns from it.</p>
        </div>
      </Section>
      <Section title="Your TavenoDesk account">
        <CloudAccountCard />
      </Section>
      <Section title="Connections">
        <ConnectionsCard />
        <CloudSignInSlot />
      </Section>
    </>
  );
}

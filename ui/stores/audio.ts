// The user's audio settings as the desktop host holds them (its settings file), and the
// operations that change them; the host puts every change into effect at once.
//
// Exports:
//   audioSettings                 store of HostSettings, or null until loaded (or outside the host)
//   pushToTalkMethod              store: 'global' | 'portal' | 'focused'
//   settingsProblem               store: the damaged-file notice, or null
//   inputLevel                    store: the microphone's last measured level {level, speaking, transmitting}
//   loadAudioSettings()           reads what the host holds; never rejects
//   changeAudioSettings(change)   rejects with the host's text; the store follows the host's reply
//   participantAudio(settings, userId)   a participant's volume and local mute (defaults 100, false)
//   setParticipantAudio(userId, change)  remembers one participant's volume or local mute
//   applyInputLevel(level, speaking, transmitting)   from the host's level events
//   pushToTalkKeyHandlers()       keydown/keyup handlers that press push-to-talk while the window has
//                                 the focus (where the key cannot be read globally)
import { writable, get } from 'svelte/store';
import {
  getSettings,
  updateSettings,
  setPushToTalkPressed,
  type HostSettings,
  type ParticipantAudio,
  type PushToTalkMethod,
  type SettingsChange,
  type SettingsReply
} from '../core/native';

export interface InputLevel {
  level: number;
  speaking: boolean;
  transmitting: boolean;
}

export const audioSettings = writable<HostSettings | null>(null);
export const pushToTalkMethod = writable<PushToTalkMethod>('focused');
export const settingsProblem = writable<string | null>(null);
export const inputLevel = writable<InputLevel | null>(null);

function take(reply: SettingsReply): void {
  audioSettings.set(reply.settings);
  pushToTalkMethod.set(reply.pushToTalk);
  if (reply.problem) settingsProblem.set(reply.problem);
}

export async function loadAudioSettings(): Promise<void> {
  try {
    take(await getSettings());
  } catch (err) {
    console.error('[Juv] Failed to load settings:', err);
  }
}

export async function changeAudioSettings(change: SettingsChange): Promise<void> {
  try {
    take(await updateSettings(change));
  } catch (err) {
    throw typeof err === 'string' ? new Error(err) : err;
  }
}

export function participantAudio(settings: HostSettings | null, userId: string): ParticipantAudio {
  return settings?.participants?.[userId] ?? { volume: 100, muted: false };
}

export async function setParticipantAudio(userId: string, change: Partial<ParticipantAudio>): Promise<void> {
  await changeAudioSettings({ participants: { [userId]: change } });
}

export function applyInputLevel(level: number, speaking: boolean, transmitting: boolean): void {
  inputLevel.set({ level, speaking, transmitting });
}

// Push-to-talk while the window has the focus: the bound key's presses go to the host (which
// gates the microphone); typing into a field does not count.
export function pushToTalkKeyHandlers(): { keydown: (e: KeyboardEvent) => void; keyup: (e: KeyboardEvent) => void; blur: () => void } {
  let down = false;
  const wanted = (e: KeyboardEvent) => {
    const s = get(audioSettings);
    if (!s || s.audio.inputMode !== 'pushToTalk' || !s.audio.pushToTalkKey) return false;
    if (get(pushToTalkMethod) !== 'focused') return false;
    return e.code === s.audio.pushToTalkKey;
  };
  const send = (pressed: boolean) => {
    if (down === pressed) return;
    down = pressed;
    void setPushToTalkPressed(pressed).catch(() => {});
  };
  return {
    keydown: (e) => {
      if (!wanted(e) || e.repeat) return;
      const t = e.target as HTMLElement | null;
      if (t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.isContentEditable)) return;
      send(true);
    },
    keyup: (e) => {
      if (wanted(e)) send(false);
    },
    // A key let go while the window was not focused is never seen: release on blur.
    blur: () => send(false)
  };
}

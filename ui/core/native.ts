// The interface's bridge to the host's native commands (audio devices, volumes, the native
// voice path and its screen sharing). Each operation is one direct call; rejections carry the
// host's text.
// startHostVoiceEvents() passes the host voice engine's events on as live events.
import { invoke, listen } from './shell';
import { decodeHostVoiceEvent, deliverLiveEvents, HOST_VOICE_EVENTS } from './live';

export interface AudioDeviceInfo {
  name: string;
  is_default: boolean;
  // What a person calls the device (the host's description; the name when it has none).
  description?: string;
}

// The audio settings the host keeps in its settings file and puts into effect.
export interface AudioSettings {
  inputDevice: string; // '' is the system's default device
  outputDevice: string;
  inputVolume: number; // whole percent, 0-200
  outputVolume: number;
  noiseSuppression: boolean;
  automaticGain: boolean;
  echoCancellation: boolean;
  inputMode: 'voiceActivity' | 'pushToTalk';
  vadSensitivity: number; // 0-100
  pushToTalkKey: string; // a physical key code such as "KeyV"
  pushToTalkReleaseMs: number;
  lowLatency: boolean;
}
export interface ParticipantAudio {
  volume: number; // whole percent, 0-200
  muted: boolean;
}
export interface HostSettings {
  audio: AudioSettings;
  participants: Record<string, ParticipantAudio>;
}
// How push-to-talk reads its key: from anywhere on X11, through the desktop portal, or only
// while the window has the focus.
export type PushToTalkMethod = 'global' | 'portal' | 'focused';
export interface SettingsReply {
  settings: HostSettings;
  pushToTalk: PushToTalkMethod;
  problem: string | null; // a damaged settings file, told once
}
export interface SettingsChange {
  audio?: Partial<AudioSettings>;
  participants?: Record<string, Partial<ParticipantAudio> | null>;
}

export const getAudioDevices = () => invoke<[AudioDeviceInfo[], AudioDeviceInfo[]]>('get_audio_devices');
export const setInputDevice = (name: string) => invoke<null>('set_input_device', { name });
export const setOutputDevice = (name: string) => invoke<null>('set_output_device', { name });
export const setInputVolume = (volume: number) => invoke<null>('set_input_volume', { volume });
export const setOutputVolume = (volume: number) => invoke<null>('set_output_volume', { volume });
export const connectVoice = (sfuHost: string, sfuPort: number, sessionToken: string) =>
  invoke<null>('connect_voice', { sfuHost, sfuPort, sessionToken });
export const disconnectVoice = () => invoke<null>('disconnect_voice');
export const setMuted = (muted: boolean) => invoke<null>('set_muted', { muted });
export const setDeafened = (deafened: boolean) => invoke<null>('set_deafened', { deafened });
export interface VoiceStats {
  connected: boolean;
  rttMs: number;
  lossPercent: number;
}
export const getVoiceStats = () => invoke<VoiceStats>('get_voice_stats');
export const getSettings = () => invoke<SettingsReply>('get_settings');
export const updateSettings = (changes: SettingsChange) => invoke<SettingsReply>('update_settings', { changes });
export const setPushToTalkPressed = (pressed: boolean) => invoke<null>('set_push_to_talk_pressed', { pressed });
export const startInputMonitor = (playBack: boolean) => invoke<null>('start_input_monitor', { playBack });
export const stopInputMonitor = () => invoke<null>('stop_input_monitor');

// Screen sharing on the native path. On X11 the host lists the screens and windows (with a
// small preview each); on Wayland ("portal") it lists none and the system asks when sharing
// starts.
export interface ShareSource {
  id: string;
  kind: 'screen' | 'window';
  name: string;
  width: number;
  height: number;
  preview: string; // a data: URL, or empty
}
export interface ShareSources {
  backend: 'x11' | 'portal' | 'none';
  sources: ShareSource[];
}
export interface ShareChoice {
  sourceId: string;
  resolution: '720p' | 'source';
  fps: 30 | 60;
}
export const listShareSources = () => invoke<ShareSources>('list_share_sources');
export const startShare = (choice: ShareChoice) => invoke<null>('start_share', { ...choice });
export const stopShare = () => invoke<null>('stop_share');
// The host subscribes to the shares on the stage only; `size` is the largest the page shows the
// share at (device pixels), so its sharer encodes no more than that.
export const watchShare = (userId: string, watching: boolean, size?: { width: number; height: number }) =>
  invoke<null>('watch_share', { userId, watching, ...size });
// The page could not decode a share: the host asks its sharer for a keyframe.
export const requestKeyframe = (userId: string) => invoke<null>('request_keyframe', { userId });

// Listens to the host's voice engine (nothing happens outside the desktop host); returns stop().
export function startHostVoiceEvents(): () => void {
  let stopped = false;
  const offs: Array<() => void> = [];
  for (const event of HOST_VOICE_EVENTS) {
    void listen(event, (e) => deliverLiveEvents(decodeHostVoiceEvent(event, e.payload))).then((off) => {
      if (stopped) off();
      else offs.push(off);
    });
  }
  return () => {
    stopped = true;
    for (const off of offs.splice(0)) off();
  };
}

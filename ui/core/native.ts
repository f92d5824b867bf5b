// The interface's bridge to the host's native commands (audio devices, volumes, the native
// voice path and its screen sharing). Each operation is one direct call; rejections carry the
// host's text.
// startHostVoiceEvents() passes the host voice engine's events on as live events.
import { invoke, listen } from './shell';
import { decodeHostVoiceEvent, deliverLiveEvents, HOST_VOICE_EVENTS } from './live';

export interface AudioDeviceInfo {
  name: string;
  is_default: boolean;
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
// The host subscribes to the shares on the stage only.
export const watchShare = (userId: string, watching: boolean) => invoke<null>('watch_share', { userId, watching });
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

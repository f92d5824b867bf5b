// The interface's bridge to the host's native commands (audio devices, volumes and the
// native voice path). Each operation is one direct call; rejections carry the host's text.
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

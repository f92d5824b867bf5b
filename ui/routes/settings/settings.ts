// Helpers of the settings screen.
import type { AudioDeviceInfo } from '$core/native';

// Largest profile photo accepted, in bytes.
export const MAX_PHOTO_BYTES = 2 * 1024 * 1024;

// The name of the device marked as default, or empty text when none is.
export function defaultDeviceName(devices: AudioDeviceInfo[]): string {
  return devices.find((d) => d.is_default === true)?.name ?? '';
}

// Slider percent (0-200) to the engine's volume factor (0.0-2.0).
export function volumeArgument(percent: number): number {
  return percent / 100;
}

// A device as the lists show it: its human name, and " (Default)" for the default device.
export function deviceLabel(d: AudioDeviceInfo): string {
  return `${d.description || d.name}${d.is_default ? ' (Default)' : ''}`;
}

// The level meter spans -100 dBov (empty) to 0 dBov (full).
export function levelPercent(dbov: number): number {
  return Math.max(0, Math.min(100, dbov + 100));
}

// Where the voice-activity sensitivity puts the threshold, in dBov (as the host computes it:
// 0 % is -25 dBov, each percent 1 dB quieter).
export function thresholdDb(sensitivity: number): number {
  return -(25 + Math.max(0, Math.min(100, sensitivity)));
}

export const PTT_METHOD_TEXT: Record<'global' | 'portal' | 'focused', string> = {
  global: 'Works while a game or any other window has the focus.',
  portal: "Works in any window through your desktop's global shortcuts.",
  focused: 'Works only while Juv has the focus: this desktop lets no app read keys in other windows.'
};

// The file's bytes as base64 text (a data URL without its header).
export function readFileBase64(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result ?? '');
      resolve(url.slice(url.indexOf(',') + 1));
    };
    reader.onerror = () => reject(reader.error ?? new Error('Could not read the file'));
    reader.readAsDataURL(file);
  });
}

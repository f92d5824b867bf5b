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

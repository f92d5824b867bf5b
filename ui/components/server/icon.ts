// Server icon files: images up to 2 MiB, sent as bare base64 with their MIME type.

export const MAX_ICON_BYTES = 2 * 1024 * 1024;

/** Whether a chosen file may be uploaded as a server icon. */
export function acceptableIcon(file: { type: string; size: number } | null | undefined): boolean {
  return !!file && file.type.startsWith('image/') && file.size <= MAX_ICON_BYTES;
}

/** Reads a file as a data URL and returns the base64 payload after its first comma. */
export function readBase64(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result ?? '');
      resolve(url.slice(url.indexOf(',') + 1));
    };
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

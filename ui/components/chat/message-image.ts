// Pictures of messages are served only with the user's token, so the page fetches them and
// shows them from blob: addresses. Thumbnails are kept (the newest 200); a full picture is
// fetched when the viewer opens and let go when it closes.
//
//   thumbnailUrl(path)   the blob: address of the thumbnail at this API path
//   fullImageUrl(path)   a blob: address of the picture; give it back with releaseUrl()
//   IMAGE_TYPES, MAX_IMAGE_BYTES, imageProblem(file)  what can be sent
import { apiBlob } from '$core/api';

const KEEP = 200;
const thumbs = new Map<string, Promise<string>>();

export function thumbnailUrl(path: string): Promise<string> {
  const kept = thumbs.get(path);
  if (kept) {
    // Most recently used last.
    thumbs.delete(path);
    thumbs.set(path, kept);
    return kept;
  }
  const url = apiBlob(path).then((b) => URL.createObjectURL(b));
  url.catch(() => thumbs.delete(path));
  thumbs.set(path, url);
  if (thumbs.size > KEEP) {
    const [oldest, gone] = thumbs.entries().next().value as [string, Promise<string>];
    thumbs.delete(oldest);
    void gone.then((u) => URL.revokeObjectURL(u)).catch(() => {});
  }
  return url;
}

export async function fullImageUrl(path: string): Promise<string> {
  return URL.createObjectURL(await apiBlob(path));
}

export function releaseUrl(url: string | null): void {
  if (url) URL.revokeObjectURL(url);
}

export const IMAGE_TYPES = ['image/png', 'image/jpeg', 'image/gif', 'image/webp'];
export const MAX_IMAGE_BYTES = 10 * 1024 * 1024;

// Why a file cannot be sent, or null when it can.
export function imageProblem(file: { type: string; size: number }): string | null {
  if (!IMAGE_TYPES.includes(file.type)) return 'Only PNG, JPEG, GIF and WebP images can be sent';
  if (file.size > MAX_IMAGE_BYTES) return 'Images may be at most 10 MiB';
  return null;
}

// Marking rooms and conversations read on the backend, which keeps the read state (so unread
// marks survive a restart and agree between a user's clients).
//
// Exports:
//   markReadSoon(key, path)    POST `path`: at once when nothing for `key` was sent lately, else
//                              once at the end of a short pause, so a burst of messages in the
//                              open room makes one or two requests, not one each
//   READ_PAUSE_MS              that pause
import { apiFetch } from '../core/api';

export const READ_PAUSE_MS = 1000;

const pending = new Map<string, { path: string; timer: ReturnType<typeof setTimeout> | null }>();

function send(path: string): void {
  apiFetch(path, { method: 'POST' }).catch((err) => console.error('[Juv] Failed to mark as read:', err));
}

export function markReadSoon(key: string, path: string): void {
  const entry = pending.get(key);
  if (entry) {
    // Sent lately: one more request at the end of the pause covers what arrived since.
    entry.path = path;
    entry.timer ??= setTimeout(() => {
      pending.delete(key);
      send(entry.path);
    }, READ_PAUSE_MS);
    return;
  }
  send(path);
  const fresh: { path: string; timer: ReturnType<typeof setTimeout> | null } = { path, timer: null };
  pending.set(key, fresh);
  // Nothing further within the pause: the next mark goes at once again.
  setTimeout(() => {
    if (pending.get(key) === fresh && fresh.timer === null) pending.delete(key);
  }, READ_PAUSE_MS);
}

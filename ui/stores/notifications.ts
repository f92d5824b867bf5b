// What the user wants to be told about: desktop notifications on or off, their sound on or off,
// and the servers whose mentions stay silent. Kept per user in the page's storage.
//
// Exports:
//   notificationPrefs            store of NotificationPrefs for the signed-in user
//   loadNotificationPrefs(userId) reads the user's choices (defaults when none are kept)
//   setNotificationPrefs(patch)  changes and keeps them
//   setServerMuted(serverId, muted)
//   shouldNotify(input)          whether a message is worth a notification, and how
import { writable, get } from 'svelte/store';

export interface NotificationPrefs {
  desktop: boolean; // show desktop notifications
  sound: boolean; // play the short sound with them
  mutedServers: string[];
}

export const DEFAULT_PREFS: NotificationPrefs = { desktop: true, sound: true, mutedServers: [] };

const KEY = 'juv:notifications:';

export const notificationPrefs = writable<NotificationPrefs>({ ...DEFAULT_PREFS });
let prefsUser: string | null = null;

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

export function loadNotificationPrefs(userId: string | null): void {
  prefsUser = userId;
  let kept: Partial<NotificationPrefs> = {};
  try {
    if (userId) kept = (JSON.parse(storage()?.getItem(KEY + userId) ?? '{}') as Partial<NotificationPrefs>) ?? {};
  } catch {
    kept = {};
  }
  notificationPrefs.set({
    desktop: typeof kept.desktop === 'boolean' ? kept.desktop : DEFAULT_PREFS.desktop,
    sound: typeof kept.sound === 'boolean' ? kept.sound : DEFAULT_PREFS.sound,
    mutedServers: Array.isArray(kept.mutedServers) ? kept.mutedServers.filter((s) => typeof s === 'string') : []
  });
}

export function setNotificationPrefs(patch: Partial<NotificationPrefs>): void {
  const next = { ...get(notificationPrefs), ...patch };
  notificationPrefs.set(next);
  if (!prefsUser) return;
  try {
    storage()?.setItem(KEY + prefsUser, JSON.stringify(next));
  } catch {
    // Storage refused: the choice holds until the page closes.
  }
}

export function setServerMuted(serverId: string, muted: boolean): void {
  const others = get(notificationPrefs).mutedServers.filter((id) => id !== serverId);
  setNotificationPrefs({ mutedServers: muted ? [...others, serverId] : others });
}

export interface IncomingMessage {
  own: boolean; // written by the user
  direct: boolean; // a direct message (else a room message)
  mentionsMe: boolean;
  serverId: string | null;
  open: boolean; // its conversation or room is the one on screen
  focused: boolean; // the window has the focus
  status: string | null | undefined; // the user's own status
}

// 'none', or what to do: a desktop notification (with the sound when wanted). Direct messages
// and mentions only; never one's own, never while Do Not Disturb, never from a muted server,
// never for what the user is looking at.
export function shouldNotify(m: IncomingMessage, prefs: NotificationPrefs): { show: boolean; sound: boolean } {
  const none = { show: false, sound: false };
  if (m.own || m.status === 'dnd') return none;
  if (!m.direct && (!m.mentionsMe || (m.serverId !== null && prefs.mutedServers.includes(m.serverId)))) return none;
  if (m.open && m.focused) return none;
  return { show: prefs.desktop, sound: prefs.sound };
}

// Telling the user about direct messages and mentions that arrive while they look elsewhere:
// a desktop notification through the host (sender, avatar, the text shortened), a short sound,
// the window's urgency hint, and the unread count in the window's title. Clicking a
// notification raises the window at that conversation or room.
//
// Exports:
//   startNotifications(navigate)   runs while a set-up user is present; returns stop()
//   notificationBody(content, names)  the message text as the notification shows it
//   unreadTitle(count)             the window title for `count` unread messages and mentions
//   notificationTarget(target)     the in-app path a clicked notification may open, or null
import { derived, get } from 'svelte/store';
import { onLiveEvent, type LiveEvent } from '$core/live';
import { user } from '$core/auth';
import { appWindow, isDesktopShell, listen, notifications } from '$core/shell';
import { activeConversationId, conversations, unreadByConversation } from '$stores/dms';
import { activeServer, servers } from '$stores/servers';
import { openRoom } from '$stores/messages';
import { loadNotificationPrefs, notificationPrefs, shouldNotify } from '$stores/notifications';
import { playMessageTone } from '$components/voice/tones';

const BODY_CHARS = 160;
const MAX_AVATAR_BYTES = 512 * 1024;

export function unreadTitle(count: number): string {
  return count > 0 ? `(${count > 99 ? '99+' : count}) Juv` : 'Juv';
}

// Mentions read as @name (an unknown id as @unknown); the host shortens it further if needed.
export function notificationBody(content: string, names: Map<string, string>): string {
  const text = content.replace(/<@([\w-]{1,64})>/g, (_, id: string) => '@' + (names.get(id) ?? 'unknown'));
  return text.length > BODY_CHARS ? text.slice(0, BODY_CHARS - 1).trimEnd() + '\u2026' : text;
}

// Only the app's own conversation and room paths are opened.
export function notificationTarget(target: unknown): string | null {
  if (typeof target !== 'string') return null;
  return /^\/(dms\/[^/?#]+|servers\/[^/?#]+\/[^/?#]+)$/.test(target) ? target : null;
}

const avatars = new Map<string, Promise<string | undefined>>();

// The avatar's bytes in base64 for the host, or undefined (no picture then).
function avatarBase64(url: string | null): Promise<string | undefined> {
  if (!url) return Promise.resolve(undefined);
  let kept = avatars.get(url);
  if (!kept) {
    kept = (async () => {
      try {
        const res = await fetch(url);
        if (!res.ok) return undefined;
        const bytes = new Uint8Array(await res.arrayBuffer());
        if (bytes.length > MAX_AVATAR_BYTES) return undefined;
        let binary = '';
        for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
        return btoa(binary);
      } catch {
        return undefined;
      }
    })();
    if (avatars.size > 100) avatars.clear();
    avatars.set(url, kept);
  }
  return kept;
}

async function windowFocused(): Promise<boolean> {
  if (isDesktopShell()) {
    try {
      return await appWindow.isFocused();
    } catch {
      // fall through to the page's own view
    }
  }
  return typeof document !== 'undefined' && document.hasFocus() && document.visibilityState === 'visible';
}

function knownNames(): Map<string, string> {
  const names = new Map<string, string>();
  const me = get(user);
  if (me) names.set(me.id, me.displayName || me.username);
  for (const m of get(activeServer)?.members ?? []) names.set(m.userId, m.displayName || m.username);
  for (const c of get(conversations)) {
    const id = c.otherUser.id;
    if (typeof id === 'string') names.set(id, c.otherUser.displayName || c.otherUser.username);
  }
  return names;
}

interface Incoming {
  direct: boolean;
  serverId: string | null;
  open: boolean;
  title: string;
  target: string;
}

function describe(e: LiveEvent): (Incoming & { message: { userId: string; content: string; avatarUrl: string | null; mentions?: string[]; displayName: string | null; username: string } }) | null {
  if (e.type === 'dm_message') {
    const m = e.message;
    const sender = m.displayName || m.username;
    return {
      message: m,
      direct: true,
      serverId: null,
      open: get(activeConversationId) === m.conversationId,
      title: sender,
      target: '/dms/' + encodeURIComponent(m.conversationId)
    };
  }
  if (e.type === 'room_message') {
    const m = e.message;
    const viewed = get(activeServer);
    const serverId =
      (typeof m.serverId === 'string' && m.serverId) || (viewed?.rooms?.some((r) => r.id === m.roomId) ? viewed.id : null);
    if (!serverId) return null;
    const room = viewed?.id === serverId ? viewed.rooms?.find((r) => r.id === m.roomId) : undefined;
    const server = get(servers).find((s) => s.id === serverId);
    const where = [room ? '#' + room.name : null, server?.name].filter(Boolean).join(', ');
    const sender = m.displayName || m.username;
    return {
      message: m,
      direct: false,
      serverId,
      open: get(openRoom)?.roomId === m.roomId,
      title: where ? `${sender} (${where})` : sender,
      target: '/servers/' + encodeURIComponent(serverId) + '/' + encodeURIComponent(m.roomId)
    };
  }
  return null;
}

async function onMessage(e: LiveEvent): Promise<void> {
  const d = describe(e);
  const me = get(user);
  if (!d || !me) return;
  const m = d.message;
  const own = m.userId === me.id;
  const mentionsMe = (m.mentions ?? []).includes(me.id);
  if (own || (!d.direct && !mentionsMe)) return;
  const focused = await windowFocused();
  const what = shouldNotify(
    { own, direct: d.direct, mentionsMe, serverId: d.serverId, open: d.open, focused, status: me.status as string | undefined },
    get(notificationPrefs)
  );
  if (what.sound) playMessageTone();
  if (!focused && isDesktopShell()) void appWindow.requestUserAttention(true).catch(() => {});
  if (!what.show || !isDesktopShell()) return;
  const icon = await avatarBase64(m.avatarUrl);
  notifications
    .notify({ title: d.title, body: notificationBody(m.content, knownNames()), icon, target: d.target })
    .catch((err) => console.warn('[Juv] Notification not shown:', err));
}

export function startNotifications(navigate: (path: string) => void): () => void {
  const offUser = user.subscribe((u) => loadNotificationPrefs(u?.id ?? null));
  const offLive = onLiveEvent((e) => void onMessage(e));
  let offClick: (() => void) | null = null;
  let stopped = false;
  void listen<{ target?: unknown }>('notification://activated', (e) => {
    const path = notificationTarget(e.payload?.target);
    if (path) navigate(path);
  }).then((off) => (stopped ? off() : (offClick = off)));
  // The unread count in the window title: direct messages not read yet and unread mentions.
  let shown = '';
  const unread = derived([unreadByConversation, servers], ([counts, list]) =>
    Object.values(counts).reduce((a, b) => a + (Number(b) || 0), 0) + list.reduce((a, s) => a + (s.mentionCount ?? 0), 0)
  );
  const offTitle = unread.subscribe((total) => {
    const title = unreadTitle(total);
    if (title === shown || !isDesktopShell()) return;
    shown = title;
    void appWindow.setTitle(title).catch(() => {});
  });
  return () => {
    stopped = true;
    offUser();
    offLive();
    offTitle();
    offClick?.();
  };
}

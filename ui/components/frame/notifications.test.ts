// Notifications of direct messages and mentions: which messages notify, what reaches the host,
// and that a clicked notification opens its conversation.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deliverLiveEvents } from '$core/live';
import { user, type User } from '$core/auth';
import { activeConversationId, unreadByConversation } from '$stores/dms';
import { servers } from '$stores/servers';
import { DEFAULT_PREFS, loadNotificationPrefs, setServerMuted, shouldNotify, type IncomingMessage } from '$stores/notifications';
import { notificationBody, notificationTarget, startNotifications, unreadTitle } from './notifications';

const ME = 'u-me';

describe('which messages notify', () => {
  const base: IncomingMessage = {
    own: false,
    direct: true,
    mentionsMe: false,
    serverId: null,
    open: false,
    focused: false,
    status: 'online'
  };
  const muted = { ...DEFAULT_PREFS, mutedServers: ['s1'] };
  it.each([
    ['a direct message elsewhere', {}, DEFAULT_PREFS, true],
    ['a direct message in the open conversation, window in front', { open: true, focused: true }, DEFAULT_PREFS, false],
    ['a direct message in the open conversation, window behind', { open: true }, DEFAULT_PREFS, true],
    ['a direct message in another conversation, window in front', { focused: true }, DEFAULT_PREFS, true],
    ['one’s own message', { own: true }, DEFAULT_PREFS, false],
    ['anything while Do Not Disturb', { status: 'dnd' }, DEFAULT_PREFS, false],
    ['a room message without a mention', { direct: false, serverId: 's2' }, DEFAULT_PREFS, false],
    ['a mention', { direct: false, serverId: 's2', mentionsMe: true }, DEFAULT_PREFS, true],
    ['a mention in a muted server', { direct: false, serverId: 's1', mentionsMe: true }, muted, false],
    ['a direct message with a server muted', {}, muted, true],
    ['with desktop notifications off', {}, { ...DEFAULT_PREFS, desktop: false }, false]
  ] as const)('%s', (_, change, prefs, shown) => {
    expect(shouldNotify({ ...base, ...change }, prefs).show).toBe(shown);
  });

  it('plays the sound only when wanted, and never for what is not notified', () => {
    expect(shouldNotify(base, { ...DEFAULT_PREFS, sound: false })).toEqual({ show: true, sound: false });
    expect(shouldNotify(base, { ...DEFAULT_PREFS, desktop: false })).toEqual({ show: false, sound: true });
    expect(shouldNotify({ ...base, status: 'dnd' }, DEFAULT_PREFS)).toEqual({ show: false, sound: false });
  });
});

describe('what a notification says', () => {
  it('shows mentions as names, shortens long text, counts unread in the title, opens only app paths', () => {
    const names = new Map([['u-2', 'Ben']]);
    expect(notificationBody('hi <@u-2> and <@u-9>', names)).toBe('hi @Ben and @unknown');
    expect(notificationBody('x'.repeat(400), names)).toHaveLength(160);
    expect(unreadTitle(0)).toBe('Juv');
    expect(unreadTitle(3)).toBe('(3) Juv');
    expect(unreadTitle(250)).toBe('(99+) Juv');
    expect(notificationTarget('/dms/c-1')).toBe('/dms/c-1');
    expect(notificationTarget('/servers/s%2F1/r1')).toBe('/servers/s%2F1/r1');
    for (const bad of ['https://evil.example/', '/settings', '/dms/a/b', '//evil', 7, null])
      expect(notificationTarget(bad)).toBeNull();
  });
});

describe('through the desktop host', () => {
  let calls: { cmd: string; args: Record<string, unknown> | null }[];
  let handlers: Map<string, (e: { event: string; payload: unknown }) => void>;
  let focused: boolean;

  beforeEach(() => {
    calls = [];
    handlers = new Map();
    focused = false;
    (globalThis as { __JUV__?: unknown }).__JUV__ = {
      async invoke(cmd: string, args: Record<string, unknown> | null) {
        calls.push({ cmd, args });
        if (cmd === 'plugin:window|is_focused') return focused;
        return null;
      },
      on(event: string, handler: (e: { event: string; payload: unknown }) => void) {
        handlers.set(event, handler);
        return () => handlers.delete(event);
      }
    };
    localStorage.clear();
    user.set({ id: ME, username: 'me', displayName: 'Me', status: 'online' } as unknown as User);
    loadNotificationPrefs(ME);
    activeConversationId.set(null);
  });
  afterEach(() => {
    delete (globalThis as { __JUV__?: unknown }).__JUV__;
    user.set(null);
    unreadByConversation.set({});
  });

  const dm = (id: string, from = 'u-ben', content = 'see <@u-me> <b>x</b>') => ({
    type: 'dm_message' as const,
    message: {
      id,
      conversationId: 'c/1',
      userId: from,
      username: 'ben',
      displayName: 'Ben',
      avatarUrl: null,
      content,
      createdAt: '',
      editedAt: null
    }
  });
  const mention = (serverId: string) => ({
    type: 'room_message' as const,
    message: { ...dm('m-r').message, roomId: 'r1', serverId, mentions: [ME], conversationId: undefined }
  });
  const notified = () => calls.filter((c) => c.cmd === 'plugin:notification|notify').map((c) => c.args);

  it('shows a direct message with its sender and target, and a click opens that conversation', async () => {
    const navigate = vi.fn();
    const stop = startNotifications(navigate);
    try {
      deliverLiveEvents([dm('m1')]);
      await vi.waitFor(() => expect(notified()).toHaveLength(1));
      expect(notified()[0]).toEqual({ title: 'Ben', body: 'see @Me <b>x</b>', icon: undefined, target: '/dms/c%2F1' });
      expect(calls.some((c) => c.cmd === 'plugin:window|request_user_attention' && c.args?.value === true)).toBe(true);

      await vi.waitFor(() => expect(handlers.has('notification://activated')).toBe(true));
      handlers.get('notification://activated')!({ event: 'notification://activated', payload: { target: '/dms/c%2F1' } });
      expect(navigate).toHaveBeenCalledWith('/dms/c%2F1');
      handlers.get('notification://activated')!({ event: 'notification://activated', payload: { target: 'https://x.example' } });
      expect(navigate).toHaveBeenCalledTimes(1);
    } finally {
      stop();
    }
  });

  it('stays silent for the open conversation in front, one’s own messages, muted servers and Do Not Disturb', async () => {
    const stop = startNotifications(() => {});
    try {
      focused = true;
      activeConversationId.set('c/1');
      setServerMuted('s-muted', true);
      deliverLiveEvents([dm('m1'), dm('m2', ME), mention('s-muted')]);
      user.update((u) => u && { ...u, status: 'dnd' });
      focused = false;
      activeConversationId.set(null);
      deliverLiveEvents([dm('m3')]);
      // A mention in another server still notifies (the status back to online).
      user.update((u) => u && { ...u, status: 'online' });
      deliverLiveEvents([mention('s-other')]);
      await vi.waitFor(() => expect(notified()).toHaveLength(1));
      await new Promise((r) => setTimeout(r, 50));
      expect(notified()).toHaveLength(1);
      expect(notified()[0]).toMatchObject({ target: '/servers/s-other/r1' });
    } finally {
      stop();
    }
  });

  it('puts the unread count in the window title: direct messages and mentions', async () => {
    const stop = startNotifications(() => {});
    try {
      unreadByConversation.set({ a: 2, b: 1 });
      servers.set([{ id: 's1', name: 'S', iconUrl: null, mentionCount: 2 }]);
      unreadByConversation.set({});
      servers.set([]);
      const titles = calls.filter((c) => c.cmd === 'plugin:window|set_title').map((c) => c.args?.value);
      expect(titles).toEqual(['Juv', '(3) Juv', '(5) Juv', '(2) Juv', 'Juv']);
    } finally {
      stop();
    }
  });
});

import { describe, it, expect, vi, beforeEach } from 'vitest';
import { render, screen, fireEvent, within } from '@testing-library/svelte';
import { tick } from 'svelte';
import { get } from 'svelte/store';
import SettingsDialog from './SettingsDialog.svelte';
import RoomSidebar from './RoomSidebar.svelte';
import RoomView from './RoomView.svelte';
import { user } from '$core/auth';
import { messagesByRoom, setRoomTyping, roomTypers } from '$stores/messages';
import { blocks } from '$stores/friends';
import type { ServerDetail } from '$stores/servers';
import { ApiError } from '$core/api';
import { voiceState, defaultVoiceState } from '$stores/voice';
import { notificationPrefs } from '$stores/notifications';

const servers = vi.hoisted(() => ({
  uploadServerIcon: vi.fn(),
  kickMember: vi.fn(),
  banMember: vi.fn(),
  listBans: vi.fn(async () => [] as unknown[]),
  liftBan: vi.fn(),
  renameRoom: vi.fn(),
  saveRoomOrder: vi.fn(),
  setMemberRole: vi.fn()
}));
vi.mock('$stores/servers', async (importOriginal) => ({
  ...(await importOriginal<object>()),
  ...servers
}));
const chat = vi.hoisted(() => ({ sendRoomMessage: vi.fn() }));
vi.mock('$stores/messages', async (importOriginal) => ({
  ...(await importOriginal<object>()),
  sendRoomMessage: chat.sendRoomMessage
}));
vi.mock('$app/navigation', () => ({ goto: vi.fn() }));
vi.mock('$core/channels', () => ({
  subscribeRoomChannel: vi.fn(),
  unsubscribeRoomChannel: vi.fn(),
  sendRoomBroadcast: vi.fn()
}));

const member = (userId: string, role: string) => ({
  userId,
  username: userId,
  displayName: null,
  avatarUrl: null,
  role,
  status: 'online',
  joinedAt: ''
});
const room = (id: string, participants: unknown[] = []) => ({
  id,
  serverId: 's1',
  name: id,
  createdBy: 'own',
  maxParticipants: null,
  createdAt: '',
  participants: participants as never[]
});
function server(myRole: string): ServerDetail {
  return {
    id: 's1',
    name: 'Guild',
    iconUrl: null,
    myRole,
    rooms: [room('general')],
    members: [member('own', 'owner'), member('adm', 'admin'), member('mem', 'member')],
    memberCount: 3
  };
}

describe('SettingsDialog', () => {
  beforeEach(() => {
    servers.uploadServerIcon.mockReset().mockResolvedValue('http://x/icon.png');
  });

  it('uploads an image of up to 2 MiB as bare base64 and drops a larger one silently', async () => {
    render(SettingsDialog, { server: server('owner'), viewerId: 'own', onclose: () => {} });
    const input = screen.getByTestId('icon-file') as HTMLInputElement;
    const choose = async (file: File) => {
      Object.defineProperty(input, 'files', { value: [file], configurable: true });
      await fireEvent.change(input);
    };
    const big = new File([new Uint8Array(3_000_000)], 'big.png', { type: 'image/png' });
    await choose(big);
    const edge = new File([new Uint8Array(2 * 1024 * 1024 + 1)], 'edge.png', { type: 'image/png' });
    await choose(edge);
    await choose(new File(['hello'], 'not-image.txt', { type: 'text/plain' }));
    expect(servers.uploadServerIcon).not.toHaveBeenCalled();
    await choose(new File(['hello'], 'ok.png', { type: 'image/png' }));
    await vi.waitFor(() => expect(servers.uploadServerIcon).toHaveBeenCalledWith('s1', btoa('hello'), 'image/png'));
  });

  it('offers Kick only where the backend allows it, and leave instead of delete to admins', async () => {
    const people = ['own', 'adm', 'ad2', 'mem'];
    const cases: [string, string, boolean[]][] = [
      // The owner removes anyone else; an admin removes members, not admins or the owner.
      ['owner', 'own', [false, true, true, true]],
      ['admin', 'adm', [false, false, false, true]]
    ];
    for (const [role, viewerId, kickable] of cases) {
      const s = { ...server(role), members: [...server(role).members, member('ad2', 'admin')] };
      s.members.sort((a, b) => people.indexOf(a.userId) - people.indexOf(b.userId));
      const { unmount } = render(SettingsDialog, { server: s, viewerId, onclose: () => {} });
      await fireEvent.click(screen.getByRole('tab', { name: 'Members' }));
      const rows = people.map((name) => screen.getByText(name).closest('.row') as HTMLElement);
      expect(rows.map((r) => !!within(r).queryByRole('button', { name: 'Kick' }))).toEqual(kickable);
      unmount();
    }
    render(SettingsDialog, { server: server('admin'), viewerId: 'adm', onclose: () => {} });
    await fireEvent.click(screen.getByRole('tab', { name: 'Danger' }));
    expect(screen.getByRole('button', { name: 'Leave Server' })).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Delete Server' })).toBeNull();
  });

  it('bans a member after asking, lists the bans and lifts one', async () => {
    servers.banMember.mockReset().mockResolvedValue(undefined);
    servers.liftBan.mockReset().mockResolvedValue(undefined);
    servers.listBans.mockReset().mockResolvedValue([]);
    render(SettingsDialog, { server: server('owner'), viewerId: 'own', onclose: () => {} });
    await fireEvent.click(screen.getByRole('tab', { name: 'Members' }));
    servers.listBans.mockResolvedValue([{ userId: 'gone', user: { username: 'gone', displayName: 'Gone Person', avatarUrl: null } }]);
    await fireEvent.click(within(screen.getByText('mem').closest('.row') as HTMLElement).getByRole('button', { name: 'Ban' }));
    const question = screen.getByRole('dialog', { name: 'Ban member?' });
    await fireEvent.click(within(question).getByRole('button', { name: 'Ban' }));
    expect(servers.banMember).toHaveBeenCalledWith('s1', 'mem');
    const banned = await screen.findByText('Gone Person');
    await fireEvent.click(within(banned.closest('.row') as HTMLElement).getByRole('button', { name: 'Unban' }));
    expect(servers.liftBan).toHaveBeenCalledWith('s1', 'gone');
  });

  it("shows the backend's refusal of a kick and keeps the question open", async () => {
    servers.kickMember.mockReset().mockRejectedValue(new ApiError('Only the owner can remove an admin', 403));
    render(SettingsDialog, { server: server('admin'), viewerId: 'adm', onclose: () => {} });
    await fireEvent.click(screen.getByRole('tab', { name: 'Members' }));
    await fireEvent.click(within(screen.getByText('mem').closest('.row') as HTMLElement).getByRole('button', { name: 'Kick' }));
    const question = screen.getByRole('dialog', { name: 'Kick member?' });
    await fireEvent.click(within(question).getByRole('button', { name: 'Kick' }));
    await vi.waitFor(() => expect(within(question).getByRole('alert').textContent).toBe('Only the owner can remove an admin'));
    expect(servers.kickMember).toHaveBeenCalledWith('s1', 'mem');
  });
});

describe('SettingsDialog management', () => {
  beforeEach(() => {
    for (const f of [servers.renameRoom, servers.saveRoomOrder, servers.setMemberRole]) f.mockReset().mockResolvedValue(undefined);
  });

  it('renames and reorders rooms with the keyboard-reachable buttons, and lets only the owner change roles', async () => {
    const s = { ...server('owner'), rooms: [room('general'), room('ranked'), room('memes')] };
    render(SettingsDialog, { server: s, viewerId: 'own', onclose: () => {} });
    const rowOf = (name: string) => screen.getByText(name).closest('.row') as HTMLElement;
    expect((within(rowOf('general')).getByRole('button', { name: 'Move up' }) as HTMLButtonElement).disabled).toBe(true);
    await fireEvent.click(within(rowOf('general')).getByRole('button', { name: 'Move down' }));
    expect(servers.saveRoomOrder).toHaveBeenCalledWith('s1', ['ranked', 'general', 'memes']);
    await fireEvent.click(within(rowOf('memes')).getByRole('button', { name: 'Move up' }));
    expect(servers.saveRoomOrder).toHaveBeenLastCalledWith('s1', ['general', 'memes', 'ranked']);

    await fireEvent.click(within(rowOf('ranked')).getByRole('button', { name: 'Rename' }));
    const field = screen.getByRole('textbox', { name: 'Room name' });
    await fireEvent.input(field, { target: { value: '  ranked-eu ' } });
    await fireEvent.submit(field.closest('form')!);
    expect(servers.renameRoom).toHaveBeenCalledWith('s1', 'ranked', 'ranked-eu');

    await fireEvent.click(screen.getByRole('tab', { name: 'Members' }));
    const member = (id: string) => screen.getByText(id).closest('.row') as HTMLElement;
    expect(within(member('own')).queryByRole('button', { name: /admin|owner/ })).toBeNull();
    await fireEvent.click(within(member('mem')).getByRole('button', { name: 'Make admin' }));
    expect(servers.setMemberRole).toHaveBeenCalledWith('s1', 'mem', 'admin');
    await fireEvent.click(within(member('adm')).getByRole('button', { name: 'Remove admin' }));
    expect(servers.setMemberRole).toHaveBeenLastCalledWith('s1', 'adm', 'member');
    await fireEvent.click(within(member('adm')).getByRole('button', { name: 'Make owner' }));
    await fireEvent.click(within(screen.getByRole('dialog', { name: 'Hand over the server?' })).getByRole('button', { name: 'Make owner' }));
    expect(servers.setMemberRole).toHaveBeenLastCalledWith('s1', 'adm', 'owner');
  });

  it('gives an admin no role buttons', async () => {
    render(SettingsDialog, { server: server('admin'), viewerId: 'adm', onclose: () => {} });
    await fireEvent.click(screen.getByRole('tab', { name: 'Members' }));
    expect(screen.queryByRole('button', { name: /Make admin|Remove admin|Make owner/ })).toBeNull();
  });
});

describe('RoomSidebar', () => {
  it('offers Leave Server in the server menu to a plain member', async () => {
    const onleave = vi.fn();
    render(RoomSidebar, { server: server('member'), activeRoomId: null, oninvite() {}, onsettings() {}, oncreateroom() {}, onleave });
    await fireEvent.click(screen.getByRole('button', { name: 'Server menu' }));
    expect(screen.getAllByRole('menuitem').map((b) => b.textContent)).toEqual(['Invite People', 'Mute Notifications', 'Leave Server']);
    await fireEvent.click(screen.getByRole('menuitem', { name: 'Leave Server' }));
    await vi.waitFor(() => expect(onleave).toHaveBeenCalled());
  });

  it('mutes and unmutes the server’s notifications from the server menu', async () => {
    render(RoomSidebar, { server: server('member'), activeRoomId: null, oninvite() {}, onsettings() {}, oncreateroom() {} });
    await fireEvent.click(screen.getByRole('button', { name: 'Server menu' }));
    await fireEvent.click(screen.getByRole('menuitem', { name: 'Mute Notifications' }));
    expect(get(notificationPrefs).mutedServers).toContain(server('member').id);
    await fireEvent.click(screen.getByRole('button', { name: 'Server menu' }));
    await fireEvent.click(screen.getByRole('menuitem', { name: 'Unmute Notifications' }));
    expect(get(notificationPrefs).mutedServers).not.toContain(server('member').id);
  });

  it('shows a room’s unread mentions as a count, except on the room being read', () => {
    const s = { ...server('member'), rooms: [{ ...room('general'), mentionCount: 3 }, { ...room('quiet'), mentionCount: 1 }] };
    render(RoomSidebar, { server: s, activeRoomId: s.rooms[1].id, oninvite() {}, onsettings() {}, oncreateroom() {} });
    expect(screen.getAllByTestId('badge').map((b) => [b.textContent, b.getAttribute('title')])).toEqual([['3', '3 unread mentions']]);
  });

  it('shows voice occupancy and hides manager buttons from plain members', () => {
    const s = { ...server('member'), rooms: [room('general', [{ userId: 'a' }, { userId: 'b' }]), room('quiet')] };
    render(RoomSidebar, { server: s, activeRoomId: null, oninvite() {}, onsettings() {}, oncreateroom() {} });
    expect(screen.getByTitle('2 in voice').textContent).toBe('2');
    expect(screen.getAllByTitle(/in voice/)).toHaveLength(1);
    expect(screen.queryByTitle('Server Settings')).toBeNull();
    expect(screen.queryByTitle('Create Room')).toBeNull();
    expect(screen.getByTitle('Invite')).toBeTruthy();
  });

  it("lists who is in each room's voice, from the engine's roster for the user's own call", async () => {
    const person = (userId: string, extra: object = {}) => ({
      userId, username: userId, displayName: null, avatarUrl: null, isMuted: false, isDeafened: false, isSpeaking: false, joinedAt: '', ...extra
    });
    const s = {
      ...server('member'),
      rooms: [room('general', [person('ava', { isMuted: true }), person('<b>ben</b>')]), room('quiet', [person('cy')])]
    };
    render(RoomSidebar, { server: s, activeRoomId: null, oninvite() {}, onsettings() {}, oncreateroom() {} });
    const general = screen.getByRole('list', { name: 'In voice in general' });
    expect(within(general).getAllByRole('listitem').map((li) => li.querySelector('.person-name')?.textContent)).toEqual(['ava', '<b>ben</b>']);
    expect(within(general).getByTitle('Muted')).toBeTruthy();
    // In the user's own call the engine's flags count: cy speaks, dee is deafened.
    voiceState.set({
      ...defaultVoiceState(),
      connected: true,
      status: 'connected',
      roomId: 'quiet',
      participants: [person('cy', { isSpeaking: true }), person('dee', { isDeafened: true })]
    });
    await tick();
    const quiet = screen.getByRole('list', { name: 'In voice in quiet' });
    const items = within(quiet).getAllByRole('listitem');
    expect(items.map((li) => li.getAttribute('data-speaking'))).toEqual(['true', 'false']);
    expect(within(items[1]).getByTitle('Deafened')).toBeTruthy();
    expect(screen.getAllByTitle('2 in voice')).toHaveLength(2);
    voiceState.set(defaultVoiceState());
  });
});

describe('RoomView', () => {
  const msg = (id: string, userId: string, content: string) => ({
    id,
    roomId: 'general',
    userId,
    username: userId,
    displayName: null,
    avatarUrl: null,
    content,
    createdAt: new Date().toISOString(),
    editedAt: null
  });

  beforeEach(() => {
    user.set({ id: 'adm', username: 'adm', displayName: 'Sam', avatarUrl: null, status: 'online', createdAt: '' });
    messagesByRoom.set({});
    roomTypers.set({});
  });

  async function showRoom(role: string) {
    const s = server(role);
    render(RoomView, { server: s, room: s.rooms[0] });
    // The view's own load finds no backend here and leaves the room empty first.
    await vi.waitFor(() => expect(get(messagesByRoom).general).toEqual([]));
    messagesByRoom.set({ general: [msg('m1', 'adm', 'mine'), msg('m2', 'mem', 'theirs')] });
    await tick();
  }

  async function menuItems(content: string) {
    const entry = screen.getByText(content).closest('article') as HTMLElement;
    const opts = within(entry).queryByTitle('Message options');
    if (!opts) return [];
    await fireEvent.click(opts);
    return screen
      .getAllByRole('menuitem')
      .map((b) => b.textContent);
  }

  it('gives an admin edit and delete on own messages and only reply and reactions on others', async () => {
    await showRoom('admin');
    expect(await menuItems('theirs')).toEqual(['Reply', 'Add reaction']);
    expect(await menuItems('mine')).toEqual(['Reply', 'Add reaction', 'Edit message', 'Delete message']);
    // The menu is placed against the window: scrolling the log closes it.
    await fireEvent.scroll(screen.getByRole('log'));
    expect(screen.queryAllByRole('menuitem')).toEqual([]);
  });

  it('gives the owner a delete item on other people messages', async () => {
    user.update((u) => u && { ...u, id: 'own' });
    await showRoom('owner');
    expect(await menuItems('theirs')).toEqual(['Reply', 'Add reaction', 'Delete message']);
  });

  it('answers a message with its id, mentions by name, and shows quotes, reactions and mentions of the viewer', async () => {
    const send = chat.sendRoomMessage.mockReset().mockResolvedValue(undefined);
    await showRoom('member');
    messagesByRoom.set({
      general: [
        msg('m1', 'adm', 'mine'),
        { ...msg('m2', 'mem', 'hey <@adm>'), mentions: ['adm'], reactions: [{ emoji: ':fire:', count: 2, userIds: ['adm', 'mem'] }] },
        { ...msg('m3', 'mem', 'late'), replyTo: { id: 'gone', deleted: true } }
      ]
    });
    await tick();
    const theirs = screen.getByText('@adm').closest('article') as HTMLElement;
    expect(theirs.classList.contains('mentioned')).toBe(true);
    const fire = within(theirs).getByRole('button', { pressed: true });
    expect(fire.getAttribute('title')).toBe('Fire: You, mem');
    expect(screen.getByText('Original message was deleted')).toBeTruthy();

    await fireEvent.click(within(theirs).getByTitle('Message options'));
    await fireEvent.click(screen.getByRole('menuitem', { name: 'Reply' }));
    expect(screen.getByText('Replying to').textContent).toBe('Replying to mem');
    const field = screen.getByRole('combobox');
    await fireEvent.input(field, { target: { value: 'sure @me' } });
    expect(screen.getByRole('option').textContent).toContain('@mem');
    await fireEvent.keyDown(field, { key: 'Tab' });
    await fireEvent.keyDown(field, { key: 'Enter' });
    await vi.waitFor(() => expect(send).toHaveBeenCalledWith('s1', 'general', 'sure <@mem>', 'm2'));
    await vi.waitFor(() => expect(screen.queryByText('Replying to')).toBeNull());
  });

  it('leaves the viewer out of the typers, also when someone else shares the name', async () => {
    await showRoom('member');
    setRoomTyping('general', 'x', 'Sam');
    setRoomTyping('general', 'y', 'Lee');
    await tick();
    expect(screen.getByText('Lee is typing')).toBeTruthy();
  });

  it("folds a blocked user's messages to a line that shows them on request", async () => {
    blocks.set([{ userId: 'mem', user: null, createdAt: '' }]);
    try {
      await showRoom('member');
      expect(screen.queryByText('theirs')).toBeNull();
      expect(screen.getByText('mine')).toBeTruthy();
      const line = screen.getByText(/Blocked message —/);
      await fireEvent.click(within(line).getByRole('button', { name: 'show' }));
      expect(screen.getByText('theirs')).toBeTruthy();
    } finally {
      blocks.set([]);
    }
  });
});

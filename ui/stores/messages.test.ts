import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import {
  messagesByRoom,
  roomTypers,
  loadRoomMessages,
  loadOlderRoomMessages,
  roomHistory,
  sendRoomMessage,
  editRoomMessage,
  addRoomMessage,
  updateRoomMessage,
  removeRoomMessage,
  getRoomMessages,
  setRoomTyping,
  clearRoomTyping,
  getRoomTypers,
  keepRoomMessagesFrom,
  type RoomMessage
} from './messages';
import { KEPT_MESSAGES, TRIM_STEP, hasOlder } from './paging';
import { routeFetch, deferred, useTestSettings } from '../core/testing/fakes';

// Each message made is later than the one before, as messages posted one after another are.
let clock = 0;
const msg = (id: string, content = 'hi', roomId = 'r1'): RoomMessage => ({
  id, roomId, userId: 'u', username: 'u', displayName: null, avatarUrl: null, content,
  createdAt: `t${String(++clock).padStart(6, '0')}`, editedAt: null
});
const ids = (roomId = 'r1') => getRoomMessages(roomId).map((m) => m.id);
const PATH = '/servers/s1/rooms/r1/messages';
const NEWEST = `${PATH}?limit=100&cursor=`;

beforeEach(() => {
  useTestSettings();
  messagesByRoom.set({});
  roomTypers.set({});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('room messages', () => {
  it('a send whose live copy arrived first keeps one message, where the live copy was appended', async () => {
    const reply = deferred<{ body: RoomMessage }>();
    const calls = routeFetch({ [`POST ${PATH}`]: () => reply.promise });
    addRoomMessage(msg('a'));
    const sending = sendRoomMessage('s1', 'r1', '  hello  ');
    addRoomMessage(msg('mine', 'hello (live)'));
    addRoomMessage(msg('b'));
    reply.resolve({ body: msg('mine', 'hello (reply)') });
    await sending;
    expect(calls[0].body).toEqual({ content: 'hello' });
    expect(getRoomMessages('r1').map((m) => [m.id, m.content])).toEqual([
      ['a', 'hi'], ['mine', 'hello (live)'], ['b', 'hi']
    ]);
  });

  it('a message that arrives after newer ones goes to its place (time, then id), as the history has it', () => {
    const at = (id: string, createdAt: string) => ({ ...msg(id), createdAt });
    // After a reconnect the broadcast channel brought the newest before the gateway's replay.
    for (const id of ['m46', 'm47']) addRoomMessage(at(id, `T${id}`));
    for (const id of ['m00', 'm01', 'm45']) addRoomMessage(at(id, `T${id}`));
    addRoomMessage(at('m48', 'Tm48'));
    expect(ids()).toEqual(['m00', 'm01', 'm45', 'm46', 'm47', 'm48']);
    // Within one millisecond the ids keep the order.
    addRoomMessage(at('m45b', 'Tm45'));
    addRoomMessage(at('m44z', 'Tm45'));
    expect(ids()).toEqual(['m00', 'm01', 'm44z', 'm45', 'm45b', 'm46', 'm47', 'm48']);
  });

  it('loads keep the first of duplicate ids; a failed load empties the room', async () => {
    routeFetch({ [`GET ${NEWEST}`]: { body: { messages: [msg('x', 'first'), msg('y'), msg('x', 'second')], olderCursor: null } } });
    await loadRoomMessages('s1', 'r1');
    expect(getRoomMessages('r1').map((m) => m.content)).toEqual(['first', 'hi']);
    routeFetch({ [`GET ${NEWEST}`]: { status: 500 } });
    await loadRoomMessages('s1', 'r1');
    expect(get(messagesByRoom).r1).toEqual([]);
    expect(console.error).toHaveBeenCalledWith('[Juv] Failed to load room messages:', expect.anything());
  });

  it('a newest page that was on its way while live changes came keeps them: added, edited and deleted', async () => {
    const [p1, p2] = [msg('p1', 'as sent'), msg('p2')];
    // Held from an earlier visit: 'gone' was deleted while no one here was listening.
    messagesByRoom.set({ r1: [msg('gone'), p1, p2] });
    const page = deferred<{ body: unknown }>();
    routeFetch({ [`GET ${NEWEST}`]: () => page.promise });
    const loading = loadRoomMessages('s1', 'r1');
    const a2 = msg('a2');
    addRoomMessage(a2);
    updateRoomMessage({ ...p1, content: 'edited' });
    removeRoomMessage('r1', 'p2');
    addRoomMessage(msg('n1'));
    // The page was read before n1 was written and before the edit and the deletion.
    page.resolve({ body: { messages: [p1, p2, a2], olderCursor: null } });
    await loading;
    expect(getRoomMessages('r1').map((m) => [m.id, m.content])).toEqual([['p1', 'edited'], ['a2', 'hi'], ['n1', 'hi']]);
  });

  it('pages back through older history until it begins, keeping each message once and in order', async () => {
    routeFetch({
      [`GET ${NEWEST}`]: { body: { messages: [msg('c'), msg('d')], olderCursor: 'K1' } },
      [`GET ${PATH}?limit=100&cursor=K1`]: { body: { messages: [msg('b'), msg('c')], olderCursor: 'K%2' } },
      [`GET ${PATH}?limit=100&cursor=K%252`]: { body: { messages: [msg('a')], olderCursor: null } }
    });
    await loadRoomMessages('s1', 'r1');
    addRoomMessage(msg('e'));
    await Promise.all([loadOlderRoomMessages('s1', 'r1'), loadOlderRoomMessages('s1', 'r1')]);
    expect(ids()).toEqual(['b', 'c', 'd', 'e']);
    await loadOlderRoomMessages('s1', 'r1');
    expect(ids()).toEqual(['a', 'b', 'c', 'd', 'e']);
    expect(get(roomHistory).r1).toEqual({ olderCursor: null, loadingOlder: false });
    await loadOlderRoomMessages('s1', 'r1');
    expect(ids()).toEqual(['a', 'b', 'c', 'd', 'e']);
  });

  it('a busy room keeps its newest messages only, never past the first one shown, and pages back to the rest', async () => {
    const nth = (i: number) => ({ ...msg(`m${String(i).padStart(5, '0')}`), createdAt: `T${String(i).padStart(5, '0')}` });
    // The backend's pages, newest first: page k holds messages [total-100(k+1), total-100k).
    const total = 11_000;
    const pages: Record<string, { body: unknown }> = {};
    for (let k = 0; k * 100 < total; k++) {
      const from = Math.max(0, total - 100 * (k + 1));
      pages[`GET ${PATH}?limit=100&cursor=${k ? `P${k}` : ''}`] = {
        body: { messages: Array.from({ length: total - 100 * k - from }, (_, i) => nth(from + i)), olderCursor: from > 0 ? `P${k + 1}` : null }
      };
    }
    routeFetch(pages);
    roomHistory.set({ r1: { olderCursor: 'K', loadingOlder: false } });
    for (let i = 0; i < 10_000; i++) addRoomMessage(nth(i));
    const held = ids();
    expect(held.length).toBeLessThanOrEqual(KEPT_MESSAGES + TRIM_STEP);
    expect(held.at(-1)).toBe('m09999');
    expect(hasOlder(get(roomHistory).r1)).toBe(true);

    // A reader far back keeps the messages from the first one on screen.
    keepRoomMessagesFrom('r1', held[1]);
    for (let i = 10_000; i < total; i++) addRoomMessage(nth(i));
    expect(ids()[0]).toBe(held[1]);
    keepRoomMessagesFrom('r1', null);
    addRoomMessage(nth(total - 1));
    for (let i = total; i < total + TRIM_STEP + 1; i++) addRoomMessage(nth(i));
    expect(ids().length).toBeLessThanOrEqual(KEPT_MESSAGES + TRIM_STEP);

    // Scrolling back past the first message held: found again from the newest page on.
    const front = Number(ids()[0].slice(1));
    await loadOlderRoomMessages('s1', 'r1');
    const now = ids();
    const pageStart = Math.floor((front - 1) / 100) * 100;
    expect(now.slice(0, front - pageStart + 1)).toEqual(Array.from({ length: front - pageStart + 1 }, (_, i) => nth(pageStart + i).id));
    expect(new Set(now).size).toBe(now.length);
    expect(get(roomHistory).r1).toEqual({ olderCursor: `P${(total - pageStart) / 100}`, loadingOlder: false });
  });

  it('a live copy of a held message changes nothing; only an edit replaces it', () => {
    addRoomMessage(msg('a', 'one'));
    const before = get(messagesByRoom);
    addRoomMessage(msg('a', 'two'));
    expect(get(messagesByRoom)).toBe(before);
    const edited = { ...msg('a', 'edited'), editedAt: 'T2' };
    updateRoomMessage(edited);
    updateRoomMessage(msg('ghost'));
    expect(getRoomMessages('r1')).toEqual([edited]);
    removeRoomMessage('r1', 'ghost');
    removeRoomMessage('r1', 'a');
    addRoomMessage(msg('a', 'again'));
    expect(getRoomMessages('r1').map((m) => m.content)).toEqual(['again']);
  });

  it('publishes a new list each time and never mutates the old one', () => {
    addRoomMessage(msg('a'));
    const first = get(messagesByRoom).r1;
    addRoomMessage(msg('b'));
    expect(first.map((m) => m.id)).toEqual(['a']);
    // A list restored from outside is indexed afresh.
    messagesByRoom.set({ r1: first });
    addRoomMessage(msg('b'));
    expect(ids()).toEqual(['a', 'b']);
  });

  it('blank sends and edits do nothing', async () => {
    const calls = routeFetch({});
    addRoomMessage(msg('a', 'keep'));
    await sendRoomMessage('s1', 'r1', '   ');
    await editRoomMessage('s1', 'r1', 'a', ' \n ');
    expect(calls).toEqual([]);
    expect(getRoomMessages('r1')[0].content).toBe('keep');
  });

  it('ids are encoded as path segments and failures leave the list alone', async () => {
    const calls = routeFetch({ 'PATCH /servers/s%2F1/rooms/r%3F1/messages/m%231': { status: 403, body: { error: 'Not yours' } } });
    addRoomMessage(msg('m#1', 'x', 'r?1'));
    await expect(editRoomMessage('s/1', 'r?1', 'm#1', 'y')).rejects.toMatchObject({ message: 'Not yours', statusCode: 403 });
    expect(calls[0].path).toBe('/servers/s%2F1/rooms/r%3F1/messages/m%231');
    expect(getRoomMessages('r?1')[0].content).toBe('x');
  });
});

describe('typing registers', () => {
  beforeEach(() => vi.useFakeTimers());

  it('a user stays listed until 5000 ms after the last signal, keeping their place', () => {
    setRoomTyping('r1', 'a', 'Ann');
    setRoomTyping('r1', 'b', null);
    vi.advanceTimersByTime(3000);
    setRoomTyping('r1', 'a', 'Ann B');
    expect(getRoomTypers('r1')).toEqual(['Ann B', 'Someone']);
    vi.advanceTimersByTime(2000);
    expect(getRoomTypers('r1')).toEqual(['Ann B']);
    vi.advanceTimersByTime(2999);
    expect(getRoomTypers('r1')).toEqual(['Ann B']);
    vi.advanceTimersByTime(1);
    expect(getRoomTypers('r1')).toEqual([]);
    expect(get(roomTypers).r1).toBeDefined();
  });

  it('clearing removes at once; clearing an unknown user publishes nothing', () => {
    setRoomTyping('r1', 'a', 'Ann');
    const seen: unknown[] = [];
    const off = roomTypers.subscribe((v) => seen.push(v));
    clearRoomTyping('r1', 'nobody');
    clearRoomTyping('r9', 'a');
    expect(seen).toHaveLength(1);
    clearRoomTyping('r1', 'a');
    expect(getRoomTypers('r1')).toEqual([]);
    vi.advanceTimersByTime(10_000);
    expect(seen).toHaveLength(2);
    off();
  });
});

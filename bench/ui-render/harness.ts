// Mounts the real room view against the real stores so the benchmark measures what users see:
// a room of many messages drawn at once, and live messages arriving one by one.
import { mount, unmount, flushSync } from 'svelte';
import { get } from 'svelte/store';
import '$components/theme.css';
import RoomView from '$components/server/RoomView.svelte';
import { user } from '$core/auth';
import { messagesByRoom, addRoomMessage, type RoomMessage } from '$stores/messages';
import type { ServerDetail } from '$stores/servers';
import { voiceState, defaultVoiceState } from '$stores/voice';
import { applyLiveEvent } from '$stores/live';
import { onLiveEvent, deliverLiveEvents, decodeHostVoiceEvent } from '$core/live';

const ROOM = 'bench-room';
const server: ServerDetail = {
  id: 'bench-server',
  name: 'Bench',
  iconUrl: null,
  myRole: 'owner',
  rooms: [
    { id: ROOM, serverId: 'bench-server', name: 'general', createdBy: 'u0', maxParticipants: null, createdAt: '', participants: [] }
  ],
  members: [],
  memberCount: 0
};

const words = ['gg', 'nice shot', 'push mid', ':fire:', 'who is on tonight?', ':gg: :heart:', 'brb', 'lol'];
let seq = 0;
// Every fifth message answers the one before and every fourth carries reactions, so rows with
// a quote and with reactions are part of what is measured.
function message(i: number): RoomMessage {
  const author = i % 7;
  const m: RoomMessage = {
    id: `m${seq++}`,
    roomId: ROOM,
    userId: `u${author}`,
    username: `player${author}`,
    displayName: author % 2 ? `Player ${author}` : null,
    avatarUrl: null,
    content: `${words[i % words.length]} #${i}`,
    createdAt: new Date(Date.now() - (5000 - i) * 30_000).toISOString(),
    editedAt: null
  };
  if (i % 5 === 0 && seq > 1) m.replyTo = { id: `m${seq - 2}`, userId: 'u1', username: 'player1', displayName: 'Player 1', content: 'push mid' };
  if (i % 4 === 0) m.reactions = [{ emoji: ':fire:', count: 2, userIds: ['u1', 'u2'] }, { emoji: ':gg:', count: 1, userIds: ['u3'] }];
  return m;
}

// There is no backend here: the room's own load stays pending so it never replaces the
// messages the benchmark put in place.
const realFetch = globalThis.fetch.bind(globalThis);
globalThis.fetch = (input: RequestInfo | URL, init?: RequestInit) =>
  String(input instanceof Request ? input.url : input).includes('/messages')
    ? new Promise<Response>(() => {})
    : realFetch(input, init);

let app: Record<string, unknown> | null = null;
const host = document.getElementById('app')!;
host.style.height = '800px';
host.style.display = 'flex';
user.set({ id: 'u0', username: 'player0', displayName: null, avatarUrl: null, status: 'online', createdAt: '' });

function settle(): number {
  flushSync();
  // Force style and layout so the figure includes what the browser must do before painting.
  return host.getBoundingClientRect().height + document.body.offsetHeight;
}

const api = {
  // Draws a room that already holds n messages; returns milliseconds.
  renderRoom(n: number): number {
    if (app) unmount(app);
    app = null;
    const list = Array.from({ length: n }, (_, i) => message(i));
    messagesByRoom.set({ [ROOM]: list });
    const t0 = performance.now();
    app = mount(RoomView, { target: host, props: { server, room: server.rooms[0] } });
    settle();
    return performance.now() - t0;
  },
  // Applies n live messages one at a time, each drawn before the next; returns milliseconds.
  applyLive(n: number): number {
    const t0 = performance.now();
    for (let i = 0; i < n; i++) {
      addRoomMessage(message(5000 + i));
      settle();
    }
    return performance.now() - t0;
  },
  // The same without forcing layout: the share of the script and the framework alone.
  applyLiveScriptOnly(n: number): number {
    const t0 = performance.now();
    for (let i = 0; i < n; i++) {
      addRoomMessage(message(5000 + i));
      flushSync();
    }
    return performance.now() - t0;
  },
  // The voice engine's speaking flag, as the host delivers it to the page, until the speaking
  // ring is on the tile and a frame has been drawn; returns milliseconds (one flip).
  async speakingRing(speaking: boolean): Promise<number> {
    if (!get(voiceState).connected) {
      voiceState.set({
        ...defaultVoiceState(),
        status: 'connected',
        connected: true,
        roomId: ROOM,
        roomName: 'general',
        participants: Array.from({ length: 8 }, (_, i) => ({
          userId: `u${i}`, username: `player${i}`, displayName: null, avatarUrl: null,
          isMuted: false, isDeafened: false, isSpeaking: false, joinedAt: ''
        }))
      });
      onLiveEvent(applyLiveEvent);
      if (app) unmount(app);
      messagesByRoom.set({ [ROOM]: Array.from({ length: 50 }, (_, i) => message(i)) });
      app = mount(RoomView, { target: host, props: { server, room: server.rooms[0] } });
      flushSync();
      await new Promise((r) => requestAnimationFrame(() => r(null)));
    }
    const tile = () => host.querySelector(`[data-testid="participant"][aria-label="player3"] [data-speaking]`);
    const t0 = performance.now();
    deliverLiveEvents(decodeHostVoiceEvent('voice://speaking', { userId: 'u3', speaking }));
    await new Promise<void>((resolve) => {
      const check = () => (tile()?.getAttribute('data-speaking') === String(speaking) ? resolve() : requestAnimationFrame(check));
      queueMicrotask(check);
    });
    // The frame that shows it.
    await new Promise((r) => requestAnimationFrame(() => r(null)));
    return performance.now() - t0;
  },
  renderedMessages(): number {
    return host.querySelectorAll('article').length;
  }
};

(window as unknown as { __bench: typeof api }).__bench = api;

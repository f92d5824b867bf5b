// Interface core figures: live message append, gateway throughput, emoji parsing.
import { it } from 'vitest';
import { performance } from 'node:perf_hooks';
import { messagesByRoom, addRoomMessage, type RoomMessage } from '../ui/stores/messages';
import { handleFrame } from '../ui/core/gateway';
import { onLiveEvent } from '../ui/core/live';
import { applyLiveEvent } from '../ui/stores/live';
import { parseEmojiContent } from '../ui/core/emoji';

const message = (i: number, roomId = 'r1'): RoomMessage => ({
  id: 'm' + i,
  roomId,
  userId: 'u' + (i % 7),
  username: 'user' + (i % 7),
  displayName: null,
  avatarUrl: null,
  content: 'message number ' + i,
  createdAt: new Date(1_700_000_000_000 + i * 1000).toISOString(),
  editedAt: null
});

function median(xs: number[]): number {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

const report = (name: string, value: number, unit: string) => console.log(`${name}: ${value.toFixed(value >= 100 ? 0 : 2)} ${unit}`);

it('addRoomMessage into a 10,000-message room', () => {
  messagesByRoom.set({ r1: Array.from({ length: 10_000 }, (_, i) => message(i)) });
  const off = messagesByRoom.subscribe(() => {});
  addRoomMessage(message(10_000)); // builds the id index once
  const times: number[] = [];
  for (let i = 0; i < 1000; i++) {
    const m = message(20_000 + i);
    const t0 = performance.now();
    addRoomMessage(m);
    times.push((performance.now() - t0) * 1000);
  }
  off();
  report('ui_add_room_message_10k_room_median', median(times), 'µs');
});

it('gateway dispatch of room messages', () => {
  const frames = (round: number) =>
    Array.from({ length: 10_000 }, (_, i) =>
      JSON.stringify({
        type: 'server_event',
        event: 'room_message',
        payload: { id: `g${round}-${i}`, room_id: 'r' + round, user_id: 'u1', username: 'user', content: 'hello ' + i, created_at: '2026-01-01T00:00:00Z' }
      })
    );
  const off = messagesByRoom.subscribe(() => {});
  const offReducer = onLiveEvent(applyLiveEvent);
  // The per-message diagnostic line goes nowhere here, as in a window without a console open.
  const debug = console.debug;
  console.debug = () => {};
  const rates: number[] = [];
  for (let round = 0; round < 3; round++) {
    messagesByRoom.set({});
    const batch = frames(round);
    const t0 = performance.now();
    for (const f of batch) handleFrame(f);
    rates.push(batch.length / ((performance.now() - t0) / 1000));
  }
  console.debug = debug;
  offReducer();
  off();
  report('ui_gateway_dispatch_10k_room_messages_median', median(rates), 'messages/s');
});

it('parseEmojiContent on a 4,000-character message', () => {
  const words = ['gg', ':fire:', 'nice', 'shot', ':gg:', 'lol', ':notacode:', 'team', ':heart:', 'GG', ':100:', 'again'];
  let text = '';
  for (let i = 0; text.length < 4000; i++) text += words[i % words.length] + ' ';
  text = text.slice(0, 4000);
  for (let i = 0; i < 50; i++) parseEmojiContent(text);
  const times: number[] = [];
  for (let i = 0; i < 500; i++) {
    const t0 = performance.now();
    parseEmojiContent(text);
    times.push((performance.now() - t0) * 1000);
  }
  report('ui_parse_emoji_content_4000_chars_median', median(times), 'µs');
});

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import {
  connectGateway,
  disconnectGateway,
  sendWsMessage,
  startGatewayLifecycle,
  updateGatewayToken,
  handleFrame,
  gatewayUrl,
  reconnectDelay,
  wsStatus
} from './gateway';
import { session } from './auth';
import { onLiveEvent, type LiveEvent } from './live';
import { FakeSocket, useTestSettings, session as makeSession } from './testing/fakes';

beforeEach(() => {
  useTestSettings();
  vi.useFakeTimers();
  FakeSocket.instances = [];
  vi.stubGlobal('WebSocket', FakeSocket);
  vi.spyOn(console, 'debug').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'info').mockImplementation(() => {});
});
afterEach(() => {
  disconnectGateway();
  session.set(null);
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('connection', () => {
  it('builds the URL from the API base with the token encoded', () => {
    expect(gatewayUrl('a+b/c')).toBe('ws://api.test/ws?token=a%2Bb%2Fc');
    (globalThis as { __JUV_SETTINGS__?: { apiBaseUrl: string } }).__JUV_SETTINGS__ = { apiBaseUrl: 'https://x.test' };
    expect(gatewayUrl('t')).toBe('wss://x.test/ws?token=t');
  });

  it('waits 1, 2, 4, 8, 16 then 30 s between failing attempts, and starts over after an open', () => {
    vi.spyOn(Math, 'random').mockReturnValue(0); // the longest wait of each step
    connectGateway('tok');
    const waits: number[] = [];
    for (let i = 0; i < 7; i++) {
      const before = FakeSocket.instances.length;
      FakeSocket.last().close();
      expect(get(wsStatus)).toBe('disconnected');
      let waited = 0;
      while (FakeSocket.instances.length === before) {
        vi.advanceTimersByTime(500);
        waited += 500;
      }
      waits.push(waited);
      expect(get(wsStatus)).toBe('connecting');
    }
    expect(waits).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000]);

    FakeSocket.last().open();
    expect(get(wsStatus)).toBe('connected');
    const before = FakeSocket.instances.length;
    FakeSocket.last().close();
    vi.advanceTimersByTime(999);
    expect(FakeSocket.instances.length).toBe(before);
    vi.advanceTimersByTime(1);
    expect(FakeSocket.instances.length).toBe(before + 1);
  });

  it('spreads each wait over its upper half at random', () => {
    for (const [n, ceiling] of [[0, 1000], [3, 8000], [9, 30000]]) {
      expect(reconnectDelay(n, () => 0)).toBe(ceiling);
      expect(reconnectDelay(n, () => 0.5)).toBe(ceiling * 0.75);
      expect(reconnectDelay(n, () => 0.999999)).toBe(ceiling / 2 + 1);
    }
  });

  it('an error closes the socket and schedules a reconnection with the newest token', () => {
    connectGateway('old');
    updateGatewayToken('new');
    FakeSocket.last().fail();
    expect(get(wsStatus)).toBe('disconnected');
    vi.advanceTimersByTime(1000);
    expect(FakeSocket.last().url).toContain('token=new');
  });

  it('after disconnect the old socket closing schedules nothing', () => {
    connectGateway('tok');
    const ws = FakeSocket.last();
    ws.open();
    disconnectGateway();
    expect(ws.readyState).toBe(3);
    vi.advanceTimersByTime(120_000);
    expect(FakeSocket.instances).toHaveLength(1);
    expect(get(wsStatus)).toBe('disconnected');
  });

  it('pings every 25 s only while open; sends while connecting are dropped with a warning', () => {
    connectGateway('tok');
    const ws = FakeSocket.last();
    sendWsMessage({ type: 'typing_start', conversationId: 'c1' });
    expect(console.warn).toHaveBeenCalledWith('[Juv WS] sendWsMessage called but ws not open, readyState:', 0);
    vi.advanceTimersByTime(60_000);
    expect(ws.sent).toEqual([]);
    ws.open();
    vi.advanceTimersByTime(50_000);
    sendWsMessage({ type: 'typing_stop', conversationId: 'c1' });
    expect(ws.sent).toEqual([{ type: 'ping' }, { type: 'ping' }, { type: 'typing_stop', conversationId: 'c1' }]);
    ws.readyState = 2;
    vi.advanceTimersByTime(25_000);
    expect(ws.sent).toHaveLength(3);
  });
});

describe('lifecycle controller', () => {
  it('connects on the first token, keeps the socket on refresh, disconnects when the session ends', () => {
    const stop = startGatewayLifecycle();
    expect(FakeSocket.instances).toHaveLength(0);
    session.set(makeSession('u1', 'a') as never);
    session.set(makeSession('u1', 'b') as never);
    expect(FakeSocket.instances).toHaveLength(1);
    FakeSocket.last().close();
    vi.advanceTimersByTime(1000);
    expect(FakeSocket.last().url).toContain('token=b');
    session.set(null);
    expect(get(wsStatus)).toBe('disconnected');
    session.set(makeSession('u1', 'c') as never);
    expect(FakeSocket.last().url).toContain('token=c');
    stop();
    expect(get(wsStatus)).toBe('disconnected');
  });

  it('becoming visible during a back-off wait connects at once and cancels the scheduled attempt', () => {
    const stop = startGatewayLifecycle();
    session.set(makeSession('u1', 'a') as never);
    for (let i = 0; i < 6; i++) {
      FakeSocket.last().close();
      vi.advanceTimersByTime(30_000);
    }
    FakeSocket.last().close();
    const count = FakeSocket.instances.length;
    vi.advanceTimersByTime(10_000);
    document.dispatchEvent(new Event('visibilitychange'));
    expect(FakeSocket.instances.length).toBe(count + 1);
    vi.advanceTimersByTime(60_000);
    expect(FakeSocket.instances.length).toBe(count + 1);
    stop();
  });
});

describe('frames', () => {
  it('logs every type but pong, and survives malformed frames', () => {
    handleFrame(JSON.stringify({ type: 'pong' }));
    expect(console.debug).not.toHaveBeenCalled();
    handleFrame(JSON.stringify({ type: 'mystery', x: 1 }));
    expect(console.debug).toHaveBeenCalledWith('[Juv WS] received:', 'mystery', '', { type: 'mystery', x: 1 });
    handleFrame('{not json');
    handleFrame('null');
    expect(console.error).toHaveBeenCalledWith('[Juv WS] Failed to parse WS message:', expect.any(Error), '{not json');
    handleFrame(JSON.stringify({ type: 'error', message: 'boom' }));
    expect(console.error).toHaveBeenCalledWith('WS server error:', 'boom');
  });

  it('delivers the decoded events of each frame, in order', () => {
    const seen: LiveEvent[] = [];
    const off = onLiveEvent((e) => seen.push(e));
    handleFrame(JSON.stringify({ type: 'user_status_changed', serverId: 's1', userId: 'a', status: 'idle' }));
    handleFrame(JSON.stringify({ type: 'friend_request_accepted', requestId: 'q' }));
    handleFrame(JSON.stringify({ type: 'pong' }));
    off();
    handleFrame(JSON.stringify({ type: 'friend_removed' }));
    expect(seen).toEqual([
      { type: 'member_status_changed', serverId: 's1', userId: 'a', status: 'idle' },
      { type: 'friend_status_changed', userId: 'a', status: 'idle' },
      { type: 'friends_changed' },
      { type: 'friend_requests_changed' }
    ]);
  });
});

describe('resuming', () => {
  it('reconnects from the last event applied, drops copies, and asks for a reload when it cannot resume', () => {
    const seen: LiveEvent[] = [];
    const off = onLiveEvent((e) => seen.push(e));
    connectGateway('tok');
    const first = FakeSocket.last();
    expect(first.url).not.toContain('resume');
    first.open();
    const frame = (m: object) => first.onmessage?.({ data: JSON.stringify(m) });
    frame({ type: 'ready', seq: 10 });
    frame({ seq: 11, type: 'friend_removed' });
    frame({ seq: 11, type: 'friend_removed' });
    frame({ seq: 9, type: 'friend_request_received' });
    expect(seen).toEqual([{ type: 'friends_changed' }]);

    first.close();
    vi.advanceTimersByTime(1000);
    const second = FakeSocket.last();
    expect(second.url).toContain('&resume=11');
    second.open();
    second.onmessage?.({ data: JSON.stringify({ seq: 12, type: 'friend_removed' }) });
    second.onmessage?.({ data: JSON.stringify({ type: 'ready', seq: 12, resumed: true }) });
    expect(seen).toHaveLength(2);

    second.close();
    vi.advanceTimersByTime(1000);
    const third = FakeSocket.last();
    expect(third.url).toContain('&resume=12');
    third.open();
    third.onmessage?.({ data: JSON.stringify({ type: 'ready', seq: 40, resumed: false }) });
    expect(seen.at(-1)).toEqual({ type: 'resync' });
    off();
    // Signing out forgets the place: the next sign-in starts afresh.
    disconnectGateway();
    connectGateway('tok2');
    expect(FakeSocket.last().url).not.toContain('resume');
  });

  it('renews the open socket with each refreshed token, without logging it', () => {
    const stop = startGatewayLifecycle();
    session.set(makeSession('u1', 'a') as never);
    const ws = FakeSocket.last();
    ws.open();
    session.set(makeSession('u1', 'a') as never);
    session.set(makeSession('u1', 'b') as never);
    expect(ws.sent).toEqual([{ type: 'auth', token: 'b' }]);
    expect(JSON.stringify((console.debug as unknown as { mock: { calls: unknown[] } }).mock.calls)).not.toContain('"b"');
    stop();
  });

  it('takes the status a friend chose from friend_online', () => {
    const seen: LiveEvent[] = [];
    const off = onLiveEvent((e) => seen.push(e));
    handleFrame(JSON.stringify({ type: 'friend_online', userId: 'f', status: 'idle' }));
    handleFrame(JSON.stringify({ type: 'friend_online', userId: 'g' }));
    off();
    expect(seen).toEqual([
      { type: 'friend_status_changed', userId: 'f', status: 'idle' },
      { type: 'friend_status_changed', userId: 'g', status: 'online' }
    ]);
  });
});

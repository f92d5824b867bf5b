import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import {
  voiceState,
  defaultVoiceState,
  joinVoice,
  leaveVoice,
  toggleMute,
  toggleDeafen,
  toggleScreenShare,
  focusScreenShare,
  setRoomFactory,
  resetVoiceSession,
  voiceReconnectDelay,
  addVoiceParticipant,
  voiceNotice,
  setRejoinDelay,
  type MediaRoomOptions,
  type MediaPublication
} from './voice';
import { routeFetch, useTestSettings } from '../core/testing/fakes';
import { onLiveEvent } from '../core/live';
import { startHostVoiceEvents } from '../core/native';
import { applyLiveEvent } from './live';
import { handleFrame } from '../core/gateway';
import { sharePicker, chooseShareSource } from './share';
import { user } from '../core/auth';

// A LiveKit room stand-in that emits the library's event names.
class FakeParticipant {
  isMicrophoneEnabled = false;
  isSpeaking = false;
  isScreenShareEnabled = false;
  joinedAt = new Date('2026-01-01T10:00:00Z');
  videoTrackPublications = new Map<string, MediaPublication>();
  setMicrophoneEnabled = vi.fn(async (on: boolean) => {
    this.isMicrophoneEnabled = on;
  });
  setScreenShareEnabled = vi.fn(async (on: boolean) => {
    this.isScreenShareEnabled = on;
  });
  constructor(public identity: string, public name = '') {}
}

class FakeTrack {
  elements: HTMLMediaElement[] = [];
  constructor(public kind: 'audio' | 'video') {}
  attach() {
    const el = document.createElement(this.kind);
    el.srcObject = {} as MediaStream;
    this.elements.push(el);
    return el;
  }
  detach() {
    const els = this.elements;
    this.elements = [];
    return els;
  }
}

class FakeRoom {
  static last: FakeRoom;
  handlers = new Map<string, Array<(...a: unknown[]) => void>>();
  localParticipant = new FakeParticipant('me', 'Me');
  remoteParticipants = new Map<string, FakeParticipant>();
  connect = vi.fn(async (_url: string, _token: string) => {});
  disconnect = vi.fn(async () => {});
  constructor(public options: MediaRoomOptions) {
    FakeRoom.last = this;
  }
  on(event: string, h: (...a: unknown[]) => void) {
    this.handlers.set(event, [...(this.handlers.get(event) ?? []), h]);
    return this;
  }
  removeAllListeners() {
    this.handlers.clear();
    return this;
  }
  emit(event: string, ...args: unknown[]) {
    for (const h of this.handlers.get(event) ?? []) h(...args);
  }
  addRemote(id: string, name = id) {
    const p = new FakeParticipant(id, name);
    this.remoteParticipants.set(id, p);
    this.emit('participantConnected', p);
    return p;
  }
}

const TOKEN_OK = {
  body: {
    voiceUrl: 'wss://lk.test',
    participantToken: 'pt',
    room: { id: 'r1', name: 'Lounge', participants: [{ userId: 'me', username: 'me', displayName: 'Mee', avatarUrl: 'https://a/me' }] }
  }
};
const JOIN_OK = { body: { sfuHost: '127.0.0.1', sfuPort: 7000, sessionToken: 'st', room: { id: 'r1', name: 'Lounge', participants: [{ userId: 'p' }] } } };

let invoke: ReturnType<typeof vi.fn>;
// What the host bridge's page side delivers: event name -> handlers.
let hostListeners: Map<string, Array<(e: { payload: unknown }) => void>>;
const hostEmit = (event: string, payload: unknown) => {
  for (const h of hostListeners.get(event) ?? []) h({ payload });
};

beforeEach(() => {
  useTestSettings();
  resetVoiceSession();
  setRoomFactory((o) => new FakeRoom(o) as never);
  invoke = vi.fn(async (_cmd: string, _args?: unknown) => null);
  hostListeners = new Map();
  const on = (event: string, h: (e: { payload: unknown }) => void) => {
    hostListeners.set(event, [...(hostListeners.get(event) ?? []), h]);
    return () => {};
  };
  (globalThis as { __JUV__?: unknown }).__JUV__ = { invoke, on };
  // A browser: LiveKit can run. The desktop host's tests take it away.
  vi.stubGlobal('RTCPeerConnection', class {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  delete (globalThis as { __JUV__?: unknown }).__JUV__;
  vi.unstubAllGlobals();
});

const commands = () => invoke.mock.calls.map((c) => [c[0], c[1]]);

describe('joining', () => {
  it('connects over LiveKit with the token reply and builds the participant list', async () => {
    routeFetch({ 'POST /voice/rooms/r1/token': TOKEN_OK });
    await joinVoice('r1');
    const room = FakeRoom.last;
    expect(room.options).toMatchObject({ adaptiveStream: true, dynacast: true });
    expect(room.connect).toHaveBeenCalledWith('wss://lk.test', 'pt');
    expect(room.localParticipant.setMicrophoneEnabled).toHaveBeenCalledWith(true);
    expect(get(voiceState)).toMatchObject({ status: 'connected', connected: true, roomId: 'r1', roomName: 'Lounge' });
    expect(get(voiceState).participants).toEqual([
      { userId: 'me', username: 'me', displayName: 'Mee', avatarUrl: 'https://a/me', isMuted: false, isDeafened: false, isSpeaking: false, joinedAt: '2026-01-01T10:00:00.000Z' }
    ]);
    room.addRemote('guest', 'Guest');
    expect(get(voiceState).participants[1]).toMatchObject({ userId: 'guest', username: 'Guest', displayName: 'Guest', avatarUrl: null });
  });

  it('listens only to event names the LiveKit library emits, and its Room takes our options', async () => {
    routeFetch({ 'POST /voice/rooms/r1/token': TOKEN_OK });
    await joinVoice('r1');
    const { RoomEvent, Room } = await import('livekit-client');
    const known = new Set<string>(Object.values(RoomEvent));
    expect([...FakeRoom.last.handlers.keys()].filter((e) => !known.has(e))).toEqual([]);
    expect(FakeRoom.last.handlers.size).toBe(12);
    const real = new Room(FakeRoom.last.options as never);
    expect(real.options.reconnectPolicy.nextRetryDelayInMs({ retryCount: 3 } as never)).toBe(675);
  });

  it('uses livekitUrl when voiceUrl is absent', async () => {
    routeFetch({ 'POST /voice/rooms/r1/token': { body: { ...TOKEN_OK.body, voiceUrl: undefined, livekitUrl: 'wss://other' } } });
    await joinVoice('r1');
    expect(FakeRoom.last.connect).toHaveBeenCalledWith('wss://other', 'pt');
  });

  it('switches to the native path on 503', async () => {
    const calls = routeFetch({ 'POST /voice/rooms/r1/token': { status: 503 }, 'POST /voice/rooms/r1/join': JOIN_OK });
    await joinVoice('r1');
    expect(calls[1].body).toEqual({ platform: 'desktop' });
    expect(commands()).toEqual([['connect_voice', { sfuHost: '127.0.0.1', sfuPort: 7000, sessionToken: 'st' }]]);
    expect(get(voiceState)).toMatchObject({ status: 'connected', roomId: 'r1', participants: [{ userId: 'p' }] });
    // Screen sharing then goes through the host: its picker opens; cancelling shares nothing.
    const sharing = toggleScreenShare();
    expect(get(sharePicker)).not.toBeNull();
    chooseShareSource(null);
    await expect(sharing).rejects.toThrow('Screen sharing was cancelled');
    expect(get(voiceState).screenShareEnabled).toBe(false);
    expect(commands().map((c) => c[0])).not.toContain('start_share');
  });

  it.each([
    ['a 500 on the token request', { 'POST /voice/rooms/r1/token': { status: 500, body: { message: 'LiveKit exploded' } } }, 'LiveKit exploded'],
    ['a 503 on the join request', { 'POST /voice/rooms/r1/token': { status: 503 }, 'POST /voice/rooms/r1/join': { status: 503 } }, 'Request failed (503)'],
    ['a token reply without details', { 'POST /voice/rooms/r1/token': { body: { voiceUrl: 'wss://x' } } }, 'Voice token endpoint did not return connection details']
  ])('fails on %s, back to disconnected, no leave request', async (_n, routes, message) => {
    const calls = routeFetch(routes);
    await expect(joinVoice('r1')).rejects.toThrow(message);
    expect(get(voiceState)).toEqual(defaultVoiceState());
    expect(calls.some((c) => c.method === 'DELETE')).toBe(false);
    expect(calls.some((c) => c.path.endsWith('/join'))).toBe(Object.keys(routes).length > 1);
    expect(console.error).toHaveBeenCalledWith('Failed to connect to room:', expect.anything());
  });

  it('a connect failure tears down the media room it created', async () => {
    routeFetch({ 'POST /voice/rooms/r1/token': TOKEN_OK });
    setRoomFactory((o) => {
      const r = new FakeRoom(o);
      r.connect.mockRejectedValueOnce(new Error('ice failed'));
      return r as never;
    });
    await expect(joinVoice('r1')).rejects.toThrow('ice failed');
    expect(FakeRoom.last.disconnect).toHaveBeenCalled();
    await toggleMute();
    expect(commands()).toEqual([['set_muted', { muted: true }]]);
  });

  it('the reconnect policy waits 200 ms growing by 1.5 up to 8 s, and stops at retry 15', () => {
    const delays = Array.from({ length: 16 }, (_, n) => voiceReconnectDelay(n));
    expect(delays.slice(0, 5)).toEqual([200, 300, 450, 675, 1012.5]);
    expect(delays.slice(10, 15)).toEqual([8000, 8000, 8000, 8000, 8000]);
    expect(delays[15]).toBeNull();
    expect((delays.slice(0, 15) as number[]).reduce((a, b) => a + b, 0)).toBeCloseTo(62666, 0);
  });
});

describe('LiveKit session', () => {
  beforeEach(async () => {
    routeFetch({ 'POST /voice/rooms/r1/token': TOKEN_OK, 'DELETE /voice/rooms/r1/leave': { status: 204 } });
    await joinVoice('r1');
  });

  it.each([
    [1, true], [4, true], [5, true], [12, true], [2, false], [undefined, false]
  ])('disconnect reason %s resets everything: %s', async (reason, resets) => {
    const room = FakeRoom.last;
    room.emit('reconnecting');
    expect(get(voiceState).status).toBe('reconnecting');
    room.emit('disconnected', reason);
    await vi.waitFor(() => expect(room.disconnect).toHaveBeenCalled());
    if (resets) {
      expect(get(voiceState)).toEqual(defaultVoiceState());
      return;
    }
    // Any other reason: the call is shown as lost (not "connected" or still "reconnecting"),
    // and mute and deafen go nowhere instead of to native commands without a session.
    expect(get(voiceState)).toMatchObject({ connected: true, roomId: 'r1', status: 'disconnected', screenShares: [] });
    expect(get(voiceNotice)).toContain('connection lost');
    invoke.mockClear();
    await expect(toggleMute()).rejects.toThrow('Voice is disconnected');
    await expect(toggleDeafen()).rejects.toThrow('Voice is disconnected');
    expect(invoke).not.toHaveBeenCalled();
    expect(get(voiceState)).toMatchObject({ muted: false, deafened: false });
  });

  it('orders shares own first then by start, and clears focus when the focused sharer leaves', () => {
    vi.useFakeTimers({ now: new Date('2026-01-01T00:00:00Z'), toFake: ['Date'] });
    const room = FakeRoom.last;
    const a = room.addRemote('a');
    const b = room.addRemote('b');
    const share = (p: FakeParticipant, sid: string) => {
      vi.advanceTimersByTime(1000);
      room.emit('trackSubscribed', new FakeTrack('video'), { source: 'screen_share', trackSid: sid }, p);
    };
    share(b, 'tb');
    share(a, 'ta');
    const own = { source: 'screen_share', trackSid: 'tme', track: new FakeTrack('video') };
    room.localParticipant.videoTrackPublications.set('tme', own as never);
    vi.advanceTimersByTime(1000);
    let published = 0;
    const off = voiceState.subscribe(() => published++);
    room.emit('localTrackPublished', own, room.localParticipant);
    off();
    expect(published).toBe(2); // the value at subscription, then one publish for the event
    expect(get(voiceState).screenShares.map((s) => [s.participantId, s.isLocal])).toEqual([['me', true], ['b', false], ['a', false]]);
    expect(get(voiceState).screenShareEnabled).toBe(true);

    focusScreenShare('nobody');
    expect(get(voiceState).focusedScreenShareParticipantId).toBeNull();
    focusScreenShare('b');
    room.remoteParticipants.delete('a');
    room.emit('participantDisconnected', a);
    expect(get(voiceState).focusedScreenShareParticipantId).toBe('b');
    room.remoteParticipants.delete('b');
    room.emit('participantDisconnected', b);
    expect(get(voiceState).screenShares.map((s) => s.participantId)).toEqual(['me']);
    expect(get(voiceState).focusedScreenShareParticipantId).toBeNull();
    expect(get(voiceState).participants.map((p) => p.userId)).toEqual(['me']);
    vi.useRealTimers();
  });

  it('deafen mutes remote audio and the mic; undeafen leaves the user muted with the mic off', async () => {
    const room = FakeRoom.last;
    const remote = room.addRemote('a');
    const early = new FakeTrack('audio');
    room.emit('trackSubscribed', early, { source: 'microphone', trackSid: 'au1' }, remote);
    const el = early.elements[0];
    expect([el.autoplay, el.muted, el.isConnected]).toEqual([true, false, true]);

    await toggleDeafen();
    expect(get(voiceState)).toMatchObject({ deafened: true, muted: true });
    expect(room.localParticipant.isMicrophoneEnabled).toBe(false);
    expect(el.muted).toBe(true);
    const late = new FakeTrack('audio');
    room.emit('trackSubscribed', late, { source: 'microphone', trackSid: 'au2' }, remote);
    expect(late.elements[0].muted).toBe(true);

    await toggleDeafen();
    expect(get(voiceState)).toMatchObject({ deafened: false, muted: true });
    expect(room.localParticipant.isMicrophoneEnabled).toBe(false);
    expect(el.muted).toBe(false);

    await toggleDeafen();
    await toggleMute();
    expect(get(voiceState)).toMatchObject({ deafened: true, muted: false });
    expect(room.localParticipant.isMicrophoneEnabled).toBe(true);

    room.emit('trackUnsubscribed', early, { source: 'microphone', trackSid: 'au1' }, remote);
    expect(el.isConnected).toBe(false);
    expect(el.srcObject).toBeNull();
    expect(invoke).not.toHaveBeenCalled();
  });

  it('a failed mute keeps the state and reaches the caller', async () => {
    FakeRoom.last.localParticipant.setMicrophoneEnabled.mockRejectedValueOnce(new Error('no device'));
    await expect(toggleMute()).rejects.toThrow('no device');
    expect(get(voiceState).muted).toBe(false);
  });

  it('toggles screen sharing through the library; the unsubscribed own track clears the flag', async () => {
    const room = FakeRoom.last;
    await toggleScreenShare();
    expect(room.localParticipant.setScreenShareEnabled).toHaveBeenCalledWith(true);
    expect(get(voiceState).screenShareEnabled).toBe(true);
    room.emit('trackUnsubscribed', new FakeTrack('video'), { source: 'screen_share', trackSid: 'x' }, room.localParticipant);
    expect(get(voiceState).screenShareEnabled).toBe(false);
  });

  it('leaving tears down the room, tells the host and the backend, and resets', async () => {
    const room = FakeRoom.last;
    const calls = routeFetch({ 'DELETE /voice/rooms/r1/leave': { status: 500 } });
    await leaveVoice();
    expect(room.handlers.size).toBe(0);
    expect(room.disconnect).toHaveBeenCalled();
    expect(commands()).toEqual([['disconnect_voice', null]]);
    expect(calls.map((c) => `${c.method} ${c.path}`)).toEqual(['DELETE /voice/rooms/r1/leave']);
    expect(console.error).toHaveBeenCalledWith('Error during disconnect:', expect.anything());
    expect(get(voiceState)).toEqual(defaultVoiceState());
    room.emit('disconnected', 1);
    expect(get(voiceState)).toEqual(defaultVoiceState());
  });
});

describe('native session', () => {
  beforeEach(async () => {
    routeFetch({ 'POST /voice/rooms/r1/token': { status: 503 }, 'POST /voice/rooms/r1/join': JOIN_OK });
    await joinVoice('r1');
    invoke.mockClear();
  });

  it('undeafening while muted re-sends set_muted true so the host matches', async () => {
    await toggleDeafen();
    await toggleDeafen();
    expect(get(voiceState)).toMatchObject({ deafened: false, muted: true });
    expect(commands()).toEqual([
      ['set_deafened', { deafened: true }],
      ['set_deafened', { deafened: false }],
      ['set_muted', { muted: true }]
    ]);
    invoke.mockClear();
    await toggleMute();
    expect(commands()).toEqual([['set_muted', { muted: false }]]);
  });

  it('undeafening an unmuted user sends only set_deafened', async () => {
    await toggleDeafen();
    await toggleMute();
    invoke.mockClear();
    await toggleDeafen();
    expect(commands()).toEqual([['set_deafened', { deafened: false }]]);
    expect(get(voiceState)).toMatchObject({ deafened: false, muted: false });
  });

  it('a host failure keeps the state and reaches the caller as an Error', async () => {
    invoke.mockRejectedValueOnce('Audio device lost');
    await expect(toggleDeafen()).rejects.toThrow('Audio device lost');
    expect(get(voiceState)).toMatchObject({ deafened: false, muted: false });
  });

  it('leaving ignores a host failure and still resets', async () => {
    invoke.mockRejectedValueOnce('not connected');
    routeFetch({ 'DELETE /voice/rooms/r1/leave': { status: 204 } });
    await leaveVoice();
    expect(get(voiceState)).toEqual(defaultVoiceState());
  });
});

describe('desktop host (no WebRTC)', () => {
  beforeEach(() => {
    vi.stubGlobal('RTCPeerConnection', undefined);
  });

  it('joins the native path at once, without asking for a LiveKit token', async () => {
    const calls = routeFetch({ 'POST /voice/rooms/r1/join': JOIN_OK });
    await joinVoice('r1');
    expect(calls.map((c) => c.method + ' ' + c.path)).toEqual(['POST /voice/rooms/r1/join']);
    expect(commands()).toEqual([['connect_voice', { sfuHost: '127.0.0.1', sfuPort: 7000, sessionToken: 'st' }]]);
    expect(get(voiceState)).toMatchObject({ status: 'connected', connected: true, roomId: 'r1' });
  });

  it.each([
    ['a join reply with port 0', { body: { ...JOIN_OK.body, sfuPort: 0 } }, null, 'Voice room join did not return SFU connection details'],
    ['a host that refuses to connect', JOIN_OK, 'Voice server port must not be 0', 'Voice server port must not be 0'],
    ['an audio device that cannot start', JOIN_OK, "Failed to open audio device 'default': No such file or directory", 'Failed to open audio device']
  ])('a failure after the join (%s) disconnects the host and leaves the room', async (_n, joinReply, hostError, message) => {
    const calls = routeFetch({ 'POST /voice/rooms/r1/join': joinReply, 'DELETE /voice/rooms/r1/leave': { status: 204 } });
    if (hostError) invoke.mockImplementation(async (cmd: string) => {
      if (cmd === 'connect_voice') throw hostError;
      return null;
    });
    await expect(joinVoice('r1')).rejects.toThrow(message);
    expect(calls.map((c) => c.method + ' ' + c.path)).toEqual(['POST /voice/rooms/r1/join', 'DELETE /voice/rooms/r1/leave']);
    expect(commands().at(-1)?.[0]).toBe('disconnect_voice');
    expect(get(voiceState)).toEqual(defaultVoiceState());
  });

  it('the engine sets muted, deafened and speaking, also of participants announced later; a closed session leaves', async () => {
    const off = onLiveEvent(applyLiveEvent);
    const stop = startHostVoiceEvents();
    await Promise.resolve();
    const calls = routeFetch({
      'POST /voice/rooms/r1/join': { body: { ...JOIN_OK.body, room: { id: 'r1', name: 'Lounge', participants: [{ userId: 'p', isMuted: false, isSpeaking: false }] } } },
      'DELETE /voice/rooms/r1/leave': { status: 204 }
    });
    await joinVoice('r1');
    hostEmit('voice://roster', {
      participants: [
        { userId: 'p', muted: true, deafened: true, speaking: false },
        { userId: 'q', muted: false, deafened: false, speaking: true },
        { userId: '', muted: true }
      ]
    });
    expect(get(voiceState).participants).toMatchObject([{ userId: 'p', isMuted: true, isDeafened: true, isSpeaking: false }]);
    addVoiceParticipant({ userId: 'q', username: 'q', displayName: null, isMuted: false, isDeafened: false, isSpeaking: false, joinedAt: 't' });
    expect(get(voiceState).participants[1]).toMatchObject({ userId: 'q', isSpeaking: true });
    hostEmit('voice://speaking', { userId: 'p', speaking: true });
    expect(get(voiceState).participants[0]).toMatchObject({ userId: 'p', isSpeaking: true });

    hostEmit('voice://closed', { reason: 'removed' });
    await vi.waitFor(() => expect(get(voiceState)).toEqual(defaultVoiceState()));
    expect(calls.at(-1)).toMatchObject({ method: 'DELETE', path: '/voice/rooms/r1/leave' });
    expect(get(voiceNotice)).toBe('You were removed from voice.');
    stop();
    off();
  });

  it('a session the voice server refuses ends the call visibly; a busy server or a lost device is only told', async () => {
    const off = onLiveEvent(applyLiveEvent);
    const stop = startHostVoiceEvents();
    await Promise.resolve();
    const calls = routeFetch({ 'POST /voice/rooms/r1/join': JOIN_OK, 'DELETE /voice/rooms/r1/leave': { status: 204 } });
    await joinVoice('r1');
    hostEmit('voice://error', { message: 'The voice server is busy', refused: false });
    await Promise.resolve();
    expect(get(voiceState).connected).toBe(true);
    expect(get(voiceNotice)).toBe('The voice server is busy');
    hostEmit('voice://device-error', { message: 'Your microphone was disconnected: switched to the default device.' });
    expect(get(voiceNotice)).toContain('microphone was disconnected');
    expect(get(voiceState).connected).toBe(true);

    hostEmit('voice://error', { message: 'The voice server refused the session', refused: true });
    await vi.waitFor(() => expect(get(voiceState)).toEqual(defaultVoiceState()));
    expect(commands().map((c) => c[0])).toContain('disconnect_voice');
    expect(calls.at(-1)).toMatchObject({ method: 'DELETE', path: '/voice/rooms/r1/leave' });
    expect(get(voiceNotice)).toBe('The voice server refused the session');
    stop();
    off();
  });

  describe('a call whose voice server is lost or stops', () => {
    const MOVED = { body: { ...JOIN_OK.body, sfuHost: '127.0.0.2', sfuPort: 7001, sessionToken: 'st2', voiceServerId: 'v2' } };
    let off: () => void;
    let stop: () => void;
    beforeEach(async () => {
      off = onLiveEvent(applyLiveEvent);
      stop = startHostVoiceEvents();
      setRejoinDelay(1);
      await Promise.resolve();
    });
    afterEach(() => {
      stop();
      off();
    });

    it.each([
      ['the gateway says to rejoin', () => handleFrame(JSON.stringify({ type: 'voice_room_rejoin', serverId: 's1', roomId: 'r1', reason: 'voice_server_lost' }))],
      ['the voice server closes the session as it stops', () => hostEmit('voice://closed', { reason: 'shutting_down' })],
      ['the host hears nothing from the voice server', () => hostEmit('voice://closed', { reason: 'server_lost' })]
    ])('moves to the server a new join hands out when %s, keeping mute and deafen', async (_n, lose) => {
      const routes: Parameters<typeof routeFetch>[0] = { 'POST /voice/rooms/r1/join': JOIN_OK };
      const calls = routeFetch(routes);
      await joinVoice('r1');
      await toggleDeafen();
      invoke.mockClear();
      routes['POST /voice/rooms/r1/join'] = MOVED;
      const seen: string[] = [];
      const unsub = voiceState.subscribe((v) => seen.push(v.status));
      lose();
      await vi.waitFor(() => expect(commands()).toEqual([['connect_voice', { sfuHost: '127.0.0.2', sfuPort: 7001, sessionToken: 'st2' }]]));
      await vi.waitFor(() => expect(get(voiceState).status).toBe('connected'));
      unsub();
      expect(seen).toContain('reconnecting');
      expect(get(voiceState)).toMatchObject({ connected: true, roomId: 'r1', muted: true, deafened: true });
      expect(calls.filter((c) => c.method === 'DELETE')).toEqual([]);
      expect(get(voiceNotice)).toBeNull();
    });

    it('a rejoin for another room is ignored; one that keeps failing leaves with a notice', async () => {
      const routes: Parameters<typeof routeFetch>[0] = { 'POST /voice/rooms/r1/join': JOIN_OK, 'DELETE /voice/rooms/r1/leave': { status: 204 } };
      const calls = routeFetch(routes);
      await joinVoice('r1');
      invoke.mockClear();
      handleFrame(JSON.stringify({ type: 'voice_room_rejoin', serverId: 's1', roomId: 'r9' }));
      await Promise.resolve();
      expect(get(voiceState).status).toBe('connected');

      routes['POST /voice/rooms/r1/join'] = { status: 503, body: { message: 'The voice server is not running' } };
      handleFrame(JSON.stringify({ type: 'voice_room_rejoin', serverId: 's1', roomId: 'r1' }));
      await vi.waitFor(() => expect(get(voiceState)).toEqual(defaultVoiceState()));
      expect(calls.filter((c) => c.method === 'POST').length).toBe(1 + 3);
      expect(calls.at(-1)).toMatchObject({ method: 'DELETE', path: '/voice/rooms/r1/leave' });
      expect(get(voiceNotice)).toBe('The voice server shut down.');
    });
  });

  it("shares the screen picked in the host's picker; others' shares follow the roster; the host may end one", async () => {
    const off = onLiveEvent(applyLiveEvent);
    const stop = startHostVoiceEvents();
    user.set({ id: 'me', username: 'me', displayName: 'Mee' } as never);
    invoke.mockImplementation(async (cmd: string) =>
      cmd === 'list_share_sources' ? { backend: 'x11', sources: [{ id: 'screen', kind: 'screen', name: 'Entire screen', width: 1280, height: 1024, preview: '' }] } : null
    );
    routeFetch({ 'POST /voice/rooms/r1/join': { body: { ...JOIN_OK.body, room: { id: 'r1', name: 'Lounge', participants: [{ userId: 'me', username: 'me' }, { userId: 'q', username: 'quinn', displayName: 'Quinn' }] } } } });
    await joinVoice('r1');

    const sharing = toggleScreenShare();
    await vi.waitFor(() => expect(get(sharePicker)).toMatchObject({ loading: false, backend: 'x11', sources: [{ id: 'screen' }] }));
    chooseShareSource({ sourceId: 'screen', resolution: 'source', fps: 60 });
    await sharing;
    expect(commands()).toContainEqual(['start_share', { sourceId: 'screen', resolution: 'source', fps: 60 }]);
    expect(get(voiceState).screenShareEnabled).toBe(true);
    expect(get(voiceState).screenShares).toMatchObject([{ participantId: 'me', isLocal: true, trackSid: 'native:me', displayName: 'Mee' }]);

    // Quinn shares (the roster says so, also of this user, whose own entry stays as it is), is
    // focused, stops: the focus clears.
    const roster = (q: boolean) => ({ participants: [{ userId: 'me', sharing: true }, { userId: 'q', sharing: q }] });
    hostEmit('voice://roster', roster(true));
    expect(get(voiceState).screenShares).toMatchObject([
      { participantId: 'me', isLocal: true },
      { participantId: 'q', isLocal: false, username: 'quinn', displayName: 'Quinn', trackSid: 'native:q' }
    ]);
    focusScreenShare('q');
    hostEmit('voice://roster', roster(false));
    expect(get(voiceState).screenShares.map((e) => e.participantId)).toEqual(['me']);
    expect(get(voiceState).focusedScreenShareParticipantId).toBeNull();

    // The host ended this user's share (the window closed); sharing again, then stopping.
    hostEmit('share://ended', { reason: 'The shared window was closed' });
    expect(get(voiceState)).toMatchObject({ screenShareEnabled: false, screenShares: [] });
    const again = toggleScreenShare();
    await vi.waitFor(() => expect(get(sharePicker)?.loading).toBe(false));
    chooseShareSource({ sourceId: 'screen', resolution: '720p', fps: 30 });
    await again;
    await toggleScreenShare();
    expect(commands().at(-1)?.[0]).toBe('stop_share');
    expect(get(voiceState)).toMatchObject({ screenShareEnabled: false, screenShares: [] });

    // A share the host cannot start leaves everything as it was.
    invoke.mockImplementation(async (cmd: string) => {
      if (cmd === 'start_share') throw 'The display refused shared memory for screen sharing';
      return cmd === 'list_share_sources' ? { backend: 'portal', sources: [] } : null;
    });
    const failing = toggleScreenShare();
    await vi.waitFor(() => expect(get(sharePicker)).toMatchObject({ loading: false, backend: 'portal' }));
    chooseShareSource({ sourceId: 'portal', resolution: '720p', fps: 30 });
    await expect(failing).rejects.toThrow('The display refused shared memory for screen sharing');
    expect(get(voiceState).screenShareEnabled).toBe(false);
    user.set(null);
    stop();
    off();
  });
});

it('leaving with no room does nothing', async () => {
  const calls = routeFetch({});
  await leaveVoice();
  expect(calls).toEqual([]);
  expect(invoke).not.toHaveBeenCalled();
});

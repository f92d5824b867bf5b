// The voice session: one voice connection for the whole interface, over LiveKit or, when the
// backend answers the token request with 503, over the host's native voice path.
//
// Exports:
//   voiceState                       store of VoiceState (status, connected, muted, deafened,
//                                    screenShareEnabled, roomId, roomName, participants,
//                                    screenShares, focusedScreenShareParticipantId)
//   defaultVoiceState()              a fresh default VoiceState
//   joinVoice(roomId)                LiveKit first, native path on 503 (the desktop host, whose web
//                                    view has no WebRTC, goes native at once); rejects on failure
//   leaveVoice()                     never rejects; resets the state
//   toggleMute(), toggleDeafen(), toggleScreenShare()   reject on failure, state unchanged then
//   focusScreenShare(participantId | null)
//   addVoiceParticipant(p), removeVoiceParticipant(userId), setParticipantSpeaking(userId, speaking)
//                                    live operations (callers check the room first)
//   rejoinVoice(roomId)              the call's voice server was lost, went silent or shut down:
//                                    join the same room again (another server), move the call there,
//                                    keeping mute and deafen; never rejects (leaves on failure)
//   applyEngineRoster(list), applyEngineSpeaking(userId, speaking), endNativeSession(reason),
//   endNativeShare(reason)           what the host's voice engine reports on the native path
//                                    (who shares comes with the roster)
//   voiceNotice                      store: what went wrong with voice outside any screen's own error
//                                    line (a join that failed after its page was left, a lost
//                                    connection, a refused session, a lost device), or null
//   showVoiceNotice(text), dismissVoiceNotice()
//   reportEngineError(message, refused)  a voice-engine error: a refused session ends the call
//   voiceReconnectDelay(retryCount)  ms before the next LiveKit reconnect attempt, or null to stop
//   setRoomFactory(factory | null)   how a LiveKit room is made (tests pass a fake); null restores
//                                    the default, which loads livekit-client on first use
//   resetVoiceSession()              drop any media and return to the default state, no requests
//   types VoiceState, VoiceStatus, VoiceParticipant, ScreenShareEntry, MediaRoom, RoomFactory
import { writable, get } from 'svelte/store';
import { apiFetch, apiPath } from '../core/api';
import { connectVoice, disconnectVoice, setMuted, setDeafened, startShare, stopShare } from '../core/native';
import { nativeShareTrack, resetNativeShares } from '../core/share-video';
import { user } from '../core/auth';
import type { VoiceParticipant } from '../core/model';
import type { EngineParticipant } from '../core/live';
import { withLast, without } from './keyed';
import { pickShareSource } from './share';

export type { VoiceParticipant };

export type VoiceStatus = 'disconnected' | 'connecting' | 'connected' | 'reconnecting';

export interface ScreenShareEntry {
  participantId: string;
  username: string;
  displayName: string | null;
  isLocal: boolean;
  startedAt: string;
  trackSid: string;
  // A LiveKit video track, or on the native path the host's share of that user (drawn on a
  // canvas, core/share-video.ts).
  track: MediaTrack | ReturnType<typeof nativeShareTrack>;
}

export interface VoiceState {
  status: VoiceStatus;
  // The server the voice room belongs to, as the joining screen named it (null when unknown).
  serverId?: string | null;
  serverName?: string | null;
  connected: boolean;
  muted: boolean;
  deafened: boolean;
  screenShareEnabled: boolean;
  roomId: string | null;
  roomName: string | null;
  participants: VoiceParticipant[];
  screenShares: ScreenShareEntry[];
  focusedScreenShareParticipantId: string | null;
}

// The parts of the LiveKit client objects this module uses.
export interface MediaTrack {
  kind: string;
  attach(): HTMLMediaElement;
  detach(): HTMLMediaElement[];
  [key: string]: unknown;
}
export interface MediaPublication {
  source: string;
  track?: MediaTrack | null;
  trackSid: string;
  isSubscribed?: boolean;
}
export interface MediaParticipant {
  identity: string;
  name?: string;
  isMicrophoneEnabled: boolean;
  isSpeaking: boolean;
  joinedAt?: Date;
  isScreenShareEnabled?: boolean;
  videoTrackPublications: Map<string, MediaPublication>;
}
export interface LocalMediaParticipant extends MediaParticipant {
  setMicrophoneEnabled(enabled: boolean): Promise<unknown>;
  setScreenShareEnabled(enabled: boolean): Promise<unknown>;
}
export interface MediaRoom {
  localParticipant: LocalMediaParticipant;
  remoteParticipants: Map<string, MediaParticipant>;
  connect(url: string, token: string): Promise<void>;
  disconnect(): Promise<void> | void;
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  on(event: string, handler: (...args: any[]) => void): unknown;
  removeAllListeners(): unknown;
}
export interface MediaRoomOptions {
  adaptiveStream: boolean;
  dynacast: boolean;
  reconnectPolicy: { nextRetryDelayInMs(context: { retryCount: number }): number | null };
}
export type RoomFactory = (options: MediaRoomOptions) => MediaRoom | Promise<MediaRoom>;

interface VoiceRoomInfo {
  id?: string;
  name?: string;
  participants?: VoiceParticipant[];
}

interface Profile {
  username: string;
  displayName: string | null;
  avatarUrl: string | null;
}

export function defaultVoiceState(): VoiceState {
  return {
    status: 'disconnected',
    connected: false,
    muted: false,
    deafened: false,
    screenShareEnabled: false,
    roomId: null,
    roomName: null,
    participants: [],
    screenShares: [],
    focusedScreenShareParticipantId: null
  };
}

export const voiceState = writable<VoiceState>(defaultVoiceState());

export const voiceNotice = writable<string | null>(null);
export function showVoiceNotice(text: string): void {
  voiceNotice.set(text);
}
export function dismissVoiceNotice(): void {
  voiceNotice.set(null);
}

// Which media path the current call took ('livekit' or 'native'), null when not in a call.
let mediaPath: 'livekit' | 'native' | null = null;

// Mute and deafen act only on a live call: after a lost LiveKit connection there is no media
// room, and the native commands have no session of this call to act on.
function assertLive(): void {
  const s = get(voiceState);
  if (s.connected && (s.status === 'disconnected' || (mediaPath === 'livekit' && !mediaRoom))) {
    throw new Error('Voice is disconnected. Leave and join again.');
  }
}

const SCREEN_SHARE = 'screen_share';
// LiveKit disconnect reasons after which the session is over: client initiated, participant
// removed, room deleted, user rejected.
const FINAL_DISCONNECT_REASONS = new Set([1, 4, 5, 12]);
const MAX_RECONNECT_ATTEMPTS = 15;

let mediaRoom: MediaRoom | null = null;
const participantProfiles = new Map<string, Profile>();
let remoteAudioElements: HTMLMediaElement[] = [];

const defaultRoomFactory: RoomFactory = async (options) => {
  const { Room } = await import('livekit-client');
  return new Room(options) as unknown as MediaRoom;
};
let roomFactory: RoomFactory = defaultRoomFactory;

export function setRoomFactory(factory: RoomFactory | null): void {
  roomFactory = factory ?? defaultRoomFactory;
}

export function voiceReconnectDelay(retryCount: number): number | null {
  if (retryCount >= MAX_RECONNECT_ATTEMPTS) return null;
  return Math.min(200 * 1.5 ** retryCount, 8000);
}

function patch(changes: Partial<VoiceState>): void {
  voiceState.update((s) => ({ ...s, ...changes }));
}

function statusCodeOf(err: unknown): number | undefined {
  return err && typeof err === 'object' && 'statusCode' in err ? (err as { statusCode: number }).statusCode : undefined;
}

// Native commands reject with the host's text; callers show error messages.
function asError(err: unknown): unknown {
  return typeof err === 'string' ? new Error(err) : err;
}

// ---- joining ----

// Without RTCPeerConnection (the desktop host's web view is built without WebRTC) LiveKit cannot
// run at all: the host's own media path is the only one.
function hasWebRtc(): boolean {
  return typeof (globalThis as { RTCPeerConnection?: unknown }).RTCPeerConnection !== 'undefined';
}

// The server of the room being joined, as the caller knows it (shown by the status panel).
let joiningPlace: { serverId: string | null; serverName: string | null } = { serverId: null, serverName: null };

export async function joinVoice(roomId: string, place?: { serverId?: string | null; serverName?: string | null }): Promise<void> {
  joiningPlace = { serverId: place?.serverId ?? null, serverName: place?.serverName ?? null };
  patch({ status: 'connecting' });
  try {
    if (!hasWebRtc()) {
      await joinNative(roomId);
      return;
    }
    try {
      await joinLiveKit(roomId);
    } catch (err) {
      if (statusCodeOf(err) !== 503) throw err;
      if (mediaRoom) teardownMedia();
      await joinNative(roomId);
    }
  } catch (err) {
    console.error('Failed to connect to room:', err);
    if (mediaRoom) teardownMedia();
    patch({ status: 'disconnected' });
    throw err;
  }
}

interface VoiceTokenResponse {
  voiceUrl?: string;
  livekitUrl?: string;
  participantToken?: string;
  room?: VoiceRoomInfo;
}

interface VoiceJoinResponse {
  sfuHost?: string;
  sfuPort?: number;
  sessionToken?: string;
  room?: VoiceRoomInfo;
}

async function joinLiveKit(roomId: string): Promise<void> {
  const reply = await apiFetch<VoiceTokenResponse>(apiPath`/voice/rooms/${roomId}/token`, { method: 'POST' });
  const url = reply?.voiceUrl || reply?.livekitUrl;
  if (!url || !reply?.participantToken) throw new Error('Voice token endpoint did not return connection details');

  participantProfiles.clear();
  for (const p of reply.room?.participants ?? []) {
    participantProfiles.set(p.userId, {
      username: p.username,
      displayName: p.displayName ?? null,
      avatarUrl: p.avatarUrl ?? null
    });
  }

  const room = await roomFactory({
    adaptiveStream: true,
    dynacast: true,
    reconnectPolicy: { nextRetryDelayInMs: (ctx) => voiceReconnectDelay(ctx.retryCount) }
  });
  mediaRoom = room;
  bindRoomEvents(room, roomId);

  await room.connect(url, reply.participantToken);
  await room.localParticipant.setMicrophoneEnabled(true);

  // Shares announced during the connect are kept.
  const { screenShares } = withLocalShare(room, currentShares());
  mediaPath = 'livekit';
  publishJoined(roomId, reply.room, buildParticipants(room), { screenShares });
}

function publishJoined(
  requestedRoomId: string,
  info: VoiceRoomInfo | undefined,
  participants: VoiceParticipant[],
  extra: Partial<VoiceState>
): void {
  patch({
    status: 'connected',
    connected: true,
    muted: false,
    deafened: false,
    screenShareEnabled: false,
    roomId: info?.id ?? requestedRoomId,
    roomName: info?.name ?? null,
    participants,
    focusedScreenShareParticipantId: null,
    serverId: joiningPlace.serverId,
    serverName: joiningPlace.serverName,
    ...extra
  });
}

// POST …/join of the native path.
function requestNativeJoin(roomId: string): Promise<VoiceJoinResponse | null> {
  return apiFetch<VoiceJoinResponse>(apiPath`/voice/rooms/${roomId}/join`, {
    method: 'POST',
    body: JSON.stringify({ platform: 'desktop' })
  });
}

// Connects the host to the voice server a join reply names; rejects with what failed.
async function connectHost(reply: VoiceJoinResponse | null): Promise<void> {
  if (!reply?.sfuHost || !reply.sfuPort || !reply.sessionToken) {
    throw new Error('Voice room join did not return SFU connection details');
  }
  try {
    await connectVoice(reply.sfuHost, reply.sfuPort, reply.sessionToken);
  } catch (err) {
    throw asError(err);
  }
}

async function joinNative(roomId: string): Promise<void> {
  const reply = await requestNativeJoin(roomId);
  // From here on the backend counts the user in the room's voice: any failure undoes that, so
  // no one is left in a voice room they are not in.
  try {
    await connectHost(reply);
  } catch (err) {
    await releaseRoom(roomId);
    throw err;
  }
  engineRoster = new Map();
  mediaPath = 'native';
  publishJoined(roomId, reply?.room, reply?.room?.participants ?? [], { screenShares: [] });
}

// Tells the host to disconnect and the backend that the user left the room's voice; neither
// failure is passed on.
async function releaseRoom(roomId: string): Promise<void> {
  try {
    await disconnectVoice();
  } catch {
    // Not on the native path, or the host had nothing to disconnect.
  }
  try {
    await apiFetch(apiPath`/voice/rooms/${roomId}/leave`, { method: 'DELETE' });
  } catch (err) {
    console.error('Error during disconnect:', err);
  }
}

function buildParticipants(room: MediaRoom): VoiceParticipant[] {
  const all: MediaParticipant[] = [room.localParticipant, ...room.remoteParticipants.values()];
  return all.map((p) => {
    const profile = participantProfiles.get(p.identity);
    return {
      userId: p.identity,
      username: profile?.username || p.name || p.identity,
      displayName: profile?.displayName ?? null,
      avatarUrl: profile?.avatarUrl ?? null,
      isMuted: !p.isMicrophoneEnabled,
      isDeafened: false,
      isSpeaking: !!p.isSpeaking,
      joinedAt: p.joinedAt instanceof Date ? p.joinedAt.toISOString() : new Date().toISOString()
    };
  });
}

// ---- LiveKit room events ----

function bindRoomEvents(room: MediaRoom, boundRoomId: string): void {
  const inRoom = () => get(voiceState).roomId === boundRoomId;
  const rebuild = () => {
    if (inRoom()) patch({ participants: buildParticipants(room) });
  };

  room.on('reconnecting', () => {
    if (inRoom()) patch({ status: 'reconnecting' });
  });
  room.on('reconnected', () => {
    if (!inRoom()) return;
    patch({ ...withResync(room, currentShares()), status: 'connected', participants: buildParticipants(room) });
  });
  room.on('participantConnected', (p: MediaParticipant) => {
    if (!participantProfiles.has(p.identity)) {
      participantProfiles.set(p.identity, {
        username: p.name || p.identity,
        displayName: p.name || null,
        avatarUrl: null
      });
    }
    rebuild();
  });
  room.on('participantDisconnected', (p: MediaParticipant) => {
    const before = currentShares();
    const shares = withoutShares(before, (e) => e.participantId === p.identity);
    if (inRoom()) patch({ ...shares, participants: buildParticipants(room) });
    else if (shares !== before) patch(shares);
  });
  room.on('trackMuted', rebuild);
  room.on('trackUnmuted', rebuild);
  const onLocalTrack = () => {
    const shares = withLocalShare(room, currentShares());
    patch(inRoom() ? { ...shares, participants: buildParticipants(room) } : shares);
  };
  room.on('localTrackPublished', onLocalTrack);
  room.on('localTrackUnpublished', onLocalTrack);
  room.on('trackSubscribed', (track: MediaTrack, pub: MediaPublication, p: MediaParticipant) => {
    if (track.kind === 'audio') {
      const el = track.attach();
      el.autoplay = true;
      el.muted = get(voiceState).deafened;
      if (typeof document !== 'undefined' && !el.isConnected) {
        el.style.display = 'none';
        document.body.appendChild(el);
      }
      remoteAudioElements = [...remoteAudioElements, el];
    } else if (track.kind === 'video' && pub.source === SCREEN_SHARE) {
      patch(withShare(currentShares(), shareEntry(room, p, pub, track)));
    }
  });
  room.on('trackUnsubscribed', (track: MediaTrack, pub: MediaPublication, p: MediaParticipant) => {
    if (track.kind === 'audio') {
      const gone = track.detach();
      for (const el of gone) releaseElement(el);
      remoteAudioElements = remoteAudioElements.filter((el) => !gone.includes(el));
    } else if (track.kind === 'video' && pub.source === SCREEN_SHARE) {
      const before = currentShares();
      let shares = withoutShares(before, (e) => e.trackSid === pub.trackSid);
      if (p?.identity === room.localParticipant.identity) shares = { ...shares, screenShareEnabled: false };
      if (shares !== before) patch(shares);
    }
  });
  room.on('trackStreamStateChanged', (pub: MediaPublication) => {
    if (inRoom() && pub.source === SCREEN_SHARE) patch(withResync(room, currentShares()));
  });
  room.on('disconnected', (reason?: number) => {
    if (!inRoom()) return;
    teardownMedia();
    if (reason !== undefined && FINAL_DISCONNECT_REASONS.has(reason)) {
      participantProfiles.clear();
      mediaPath = null;
      voiceState.set(defaultVoiceState());
      return;
    }
    // Any other end (the reconnect attempts ran out, the server went away): the call is over
    // for its media, and the screens say so until the user leaves or joins again.
    patch({ status: 'disconnected', participants: get(voiceState).participants.map((p) => ({ ...p, isSpeaking: false })) });
    showVoiceNotice('Voice connection lost. Leave and join again.');
  });
}

// ---- screen shares ----
// The helpers below compute the share fields of the next state without publishing, so that each
// room event publishes once.

type ShareFields = Pick<VoiceState, 'screenShares' | 'focusedScreenShareParticipantId' | 'screenShareEnabled'>;

function currentShares(): ShareFields {
  const s = get(voiceState);
  return {
    screenShares: s.screenShares,
    focusedScreenShareParticipantId: s.focusedScreenShareParticipantId,
    screenShareEnabled: s.screenShareEnabled
  };
}

function shareEntry(room: MediaRoom, p: MediaParticipant, pub: MediaPublication, track: MediaTrack): ScreenShareEntry {
  const profile = participantProfiles.get(p.identity);
  return {
    participantId: p.identity,
    username: profile?.username || p.identity,
    displayName: profile?.displayName ?? null,
    isLocal: p.identity === room.localParticipant.identity,
    startedAt: new Date().toISOString(),
    trackSid: pub.trackSid,
    track
  };
}

// Own shares first, then by start time.
function sortShares(list: ScreenShareEntry[]): ScreenShareEntry[] {
  return list.sort((a, b) => {
    if (a.isLocal !== b.isLocal) return a.isLocal ? -1 : 1;
    return a.startedAt < b.startedAt ? -1 : a.startedAt > b.startedAt ? 1 : 0;
  });
}

function withShare(s: ShareFields, entry: ScreenShareEntry): ShareFields {
  const rest = s.screenShares.filter((e) => !(e.participantId === entry.participantId && e.trackSid === entry.trackSid));
  return { ...s, screenShares: sortShares([...rest, entry]) };
}

// Drops matching shares; the focus clears when its participant has no share left.
function withoutShares(s: ShareFields, match: (e: ScreenShareEntry) => boolean): ShareFields {
  const kept = s.screenShares.filter((e) => !match(e));
  if (kept.length === s.screenShares.length) return s;
  const focus = s.focusedScreenShareParticipantId;
  const focusKept = focus !== null && kept.some((e) => e.participantId === focus);
  return { ...s, screenShares: kept, focusedScreenShareParticipantId: focusKept ? focus : null };
}

function withLocalShare(room: MediaRoom, s: ShareFields): ShareFields {
  const local = room.localParticipant;
  let found: MediaPublication | null = null;
  for (const pub of local.videoTrackPublications?.values() ?? []) {
    if (pub.source === SCREEN_SHARE && pub.track) found = pub;
  }
  if (!found) return { ...withoutShares(s, (e) => e.participantId === local.identity), screenShareEnabled: false };
  return { ...withShare(s, { ...shareEntry(room, local, found, found.track!), isLocal: true }), screenShareEnabled: true };
}

function withResync(room: MediaRoom, s: ShareFields): ShareFields {
  let next = s;
  for (const p of room.remoteParticipants.values()) {
    for (const pub of p.videoTrackPublications?.values() ?? []) {
      if (pub.source === SCREEN_SHARE && pub.track && pub.isSubscribed) {
        next = withShare(next, { ...shareEntry(room, p, pub, pub.track), isLocal: false });
      }
    }
  }
  return withLocalShare(room, next);
}

export function focusScreenShare(participantId: string | null): void {
  const s = get(voiceState);
  const focus = participantId !== null && s.screenShares.some((e) => e.participantId === participantId) ? participantId : null;
  if (focus !== s.focusedScreenShareParticipantId) patch({ focusedScreenShareParticipantId: focus });
}

// ---- teardown and leaving ----

function releaseElement(el: HTMLMediaElement): void {
  try {
    el.srcObject = null;
  } catch {
    // Not a media element with a stream source.
  }
  el.remove();
}

function teardownMedia(): void {
  for (const el of remoteAudioElements) releaseElement(el);
  remoteAudioElements = [];
  patch({ screenShares: [], focusedScreenShareParticipantId: null, screenShareEnabled: false });
  const room = mediaRoom;
  if (!room) return;
  mediaRoom = null;
  // Unsubscribe first so the room's own "disconnected" event does not come back here.
  room.removeAllListeners();
  Promise.resolve()
    .then(() => room.localParticipant.setMicrophoneEnabled(false))
    .catch(() => {});
  Promise.resolve()
    .then(() => room.disconnect())
    .catch(() => {});
}

export async function leaveVoice(): Promise<void> {
  const roomId = get(voiceState).roomId;
  if (roomId === null) return;
  teardownMedia();
  resetNativeShares();
  await releaseRoom(roomId);
  participantProfiles.clear();
  mediaPath = null;
  voiceState.set(defaultVoiceState());
}

export function resetVoiceSession(): void {
  mediaPath = null;
  voiceNotice.set(null);
  teardownMedia();
  resetNativeShares();
  engineRoster = new Map();
  participantProfiles.clear();
  voiceState.set(defaultVoiceState());
}

// ---- mute, deafen, screen share ----

export async function toggleMute(): Promise<void> {
  assertLive();
  const m = !get(voiceState).muted;
  if (mediaRoom) await mediaRoom.localParticipant.setMicrophoneEnabled(!m);
  else {
    try {
      await setMuted(m);
    } catch (err) {
      throw asError(err);
    }
  }
  patch({ muted: m });
}

export async function toggleDeafen(): Promise<void> {
  assertLive();
  const s = get(voiceState);
  const d = !s.deafened;
  if (mediaRoom) {
    await mediaRoom.localParticipant.setMicrophoneEnabled(d ? false : !s.muted);
    for (const el of remoteAudioElements) el.muted = d;
  } else {
    try {
      await setDeafened(d);
    } catch (err) {
      throw asError(err);
    }
    // Undeafening restarts capture in the host and clears its muted flag; a user who stays muted
    // here must stay muted there too.
    if (!d && s.muted) {
      try {
        await setMuted(true);
      } catch (err) {
        // The host is now live and unmuted: show that rather than a mute that is not there.
        patch({ deafened: false, muted: false });
        throw asError(err);
      }
    }
  }
  patch(d ? { deafened: true, muted: true } : { deafened: false });
}

export async function toggleScreenShare(): Promise<void> {
  if (!mediaRoom) return toggleNativeShare();
  const lp = mediaRoom.localParticipant;
  const e = !lp.isScreenShareEnabled;
  await lp.setScreenShareEnabled(e);
  patch({ screenShareEnabled: e });
}

// ---- live participant changes ----

export function addVoiceParticipant(p: VoiceParticipant): void {
  const state = engineRoster.get(p.userId);
  const entry = state ? { ...p, isMuted: state.muted, isDeafened: state.deafened, isSpeaking: state.speaking } : p;
  voiceState.update((s) => ({ ...s, participants: withLast(s.participants, entry, 'userId') }));
}

export function removeVoiceParticipant(userId: string): void {
  const s = get(voiceState);
  const kept = without(s.participants, userId, 'userId');
  if (kept !== s.participants) patch({ participants: kept });
}

export function setParticipantSpeaking(userId: string, speaking: boolean): void {
  const s = get(voiceState);
  let changed = false;
  const next = s.participants.map((x) => {
    if (x.userId !== userId || x.isSpeaking === speaking) return x;
    changed = true;
    return { ...x, isSpeaking: speaking };
  });
  if (changed) patch({ participants: next });
}

// ---- the host's voice engine (native path) ----
// The engine knows, from the voice server, who in the call is muted, deafened and speaking. Who
// is in the room comes from the join reply and the live join/leave events; the engine's roster
// only sets the flags (also of participants announced later).

let engineRoster = new Map<string, EngineParticipant>();

function onNativePath(): boolean {
  const s = get(voiceState);
  return s.connected && !mediaRoom;
}

export function applyEngineRoster(list: EngineParticipant[]): void {
  if (!onNativePath()) return;
  engineRoster = new Map(list.map((e) => [e.userId, e]));
  const s = get(voiceState);
  let changed = false;
  const next = s.participants.map((p) => {
    const e = engineRoster.get(p.userId);
    if (!e || (p.isMuted === e.muted && p.isDeafened === e.deafened && p.isSpeaking === e.speaking)) return p;
    changed = true;
    return { ...p, isMuted: e.muted, isDeafened: e.deafened, isSpeaking: e.speaking };
  });
  const shares = withRemoteNativeShares(currentShares(), next);
  if (changed || shares.screenShares !== s.screenShares) patch({ ...shares, participants: next });
}

// ---- screen sharing on the native path ----
// This user's share starts and stops here (the host captures and encodes it); the shares of
// the others follow the "sharing" flags of the engine's roster.

function me(): string | null {
  return get(user)?.id ?? null;
}

function nativeShareEntry(userId: string, isLocal: boolean, participants: VoiceParticipant[]): ScreenShareEntry {
  const p = participants.find((x) => x.userId === userId);
  const profile = get(user);
  return {
    participantId: userId,
    username: p?.username || (isLocal ? profile?.username : undefined) || userId,
    displayName: p?.displayName ?? (isLocal ? profile?.displayName : null) ?? null,
    isLocal,
    startedAt: new Date().toISOString(),
    trackSid: `native:${userId}`,
    track: nativeShareTrack(userId)
  };
}

// Adds the shares the roster shows and drops those it no longer does (this user's own aside).
function withRemoteNativeShares(s: ShareFields, participants: VoiceParticipant[]): ShareFields {
  const self = me();
  const sharing = new Set([...engineRoster.values()].filter((e) => e.sharing && e.userId !== self).map((e) => e.userId));
  let next = withoutShares(s, (e) => !e.isLocal && !sharing.has(e.participantId));
  for (const id of sharing) {
    if (!next.screenShares.some((e) => e.participantId === id)) next = withShare(next, nativeShareEntry(id, false, participants));
  }
  return next;
}

async function toggleNativeShare(): Promise<void> {
  if (!onNativePath()) return;
  if (get(voiceState).screenShareEnabled) {
    try {
      await stopShare();
    } catch (err) {
      throw asError(err);
    }
    endNativeShare();
    return;
  }
  const choice = await pickShareSource();
  if (!choice) throw new Error('Screen sharing was cancelled');
  try {
    await startShare(choice);
  } catch (err) {
    throw asError(err);
  }
  const self = me();
  if (!onNativePath() || !self) {
    // Left voice while the share was starting.
    void stopShare().catch(() => {});
    return;
  }
  patch({ ...withShare(currentShares(), nativeShareEntry(self, true, get(voiceState).participants)), screenShareEnabled: true });
}

// This user's share ended: stopped, or ended by the host (the shared window closed).
export function endNativeShare(reason?: string): void {
  if (reason) console.error('[Juv] Screen share ended:', reason);
  const shares = withoutShares(currentShares(), (e) => e.isLocal);
  patch({ ...shares, screenShareEnabled: false });
}

export function applyEngineSpeaking(userId: string, speaking: boolean): void {
  if (!onNativePath()) return;
  const e = engineRoster.get(userId);
  if (e) engineRoster.set(userId, { ...e, speaking });
  setParticipantSpeaking(userId, speaking);
}

// The voice server ended the session (the user was removed, the room deleted, the session
// expired or went silent too long): leave as the user would.
const CLOSE_TEXTS: Record<string, string> = {
  removed: 'You were removed from voice.',
  room_deleted: 'The voice room was deleted.',
  server_deleted: 'The server was deleted.',
  expired: 'Your voice session expired.',
  idle: 'You were disconnected from voice after a long silence on the network.',
  replaced: 'You joined voice somewhere else.',
  shutting_down: 'The voice server shut down.'
};

export async function endNativeSession(reason: string): Promise<void> {
  if (!onNativePath()) return;
  console.error('[Juv] Voice session ended:', reason);
  // A voice server that stops or went silent hands its calls over: the same room's join gives
  // another one.
  if (reason === 'shutting_down' || reason === 'server_lost') return rejoinVoice(get(voiceState).roomId ?? '');
  await leaveVoice();
  if (reason !== 'left') showVoiceNotice(CLOSE_TEXTS[reason] ?? 'You were disconnected from voice.');
}

// ---- moving the call to another voice server ----
// When the voice server of the call is lost (the backend says so on the gateway) or stops (its
// CLOSE says so), the user stays in the room's voice: a new join of the same room hands out a
// live server, and the host's call moves there. The host keeps mute and deafen across the move;
// the state here keeps them too. Until it is done the status reads "Reconnecting...".

const REJOIN_ATTEMPTS = 3;
let rejoinDelayMs = 1000;
let rejoining: Promise<void> | null = null;

// Tests shorten the pause between attempts.
export function setRejoinDelay(ms: number): void {
  rejoinDelayMs = ms;
}

export function rejoinVoice(roomId: string): Promise<void> {
  if (rejoining) return rejoining;
  if (!onNativePath() || get(voiceState).roomId !== roomId) return Promise.resolve();
  rejoining = moveCall(roomId).finally(() => {
    rejoining = null;
  });
  return rejoining;
}

async function moveCall(roomId: string): Promise<void> {
  patch({ status: 'reconnecting' });
  const stillHere = () => get(voiceState).roomId === roomId && mediaPath === 'native';
  for (let attempt = 1; ; attempt++) {
    try {
      const reply = await requestNativeJoin(roomId);
      if (!stillHere()) return;
      await connectHost(reply);
      if (!stillHere()) return;
      engineRoster = new Map();
      // The host ends this user's share when its call moves.
      patch({
        ...withoutShares(currentShares(), (e) => e.isLocal),
        screenShareEnabled: false,
        status: 'connected',
        participants: reply?.room?.participants ?? get(voiceState).participants
      });
      return;
    } catch (err) {
      console.error('[Juv] Moving the call to another voice server failed:', err);
      if (!stillHere()) return;
      if (attempt >= REJOIN_ATTEMPTS) {
        await leaveVoice();
        showVoiceNotice('The voice server shut down.');
        return;
      }
      await new Promise((resolve) => setTimeout(resolve, rejoinDelayMs * attempt));
      if (!stillHere()) return;
    }
  }
}

// An error the host's voice engine reported. A refusal from the voice server ends the call
// (it will not take this session); anything else (a lost device, a busy server) is shown.
export async function reportEngineError(message: string, refused: boolean): Promise<void> {
  console.error('[Juv] Voice:', message);
  if (refused && onNativePath()) {
    await leaveVoice();
    showVoiceNotice(message || 'The voice server refused the session');
    return;
  }
  if (message) showVoiceNotice(message);
}

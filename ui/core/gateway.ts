// The gateway: the one long-lived WebSocket to the backend. Its messages are decoded into live
// events (live.ts) and delivered on the event bus; the stores' reducer applies them.
//
// Exports:
//   wsStatus                         store: "disconnected" | "connecting" | "connected"
//   connectGateway(token)            (re)start with this token; resets the back-off
//   updateGatewayToken(token)        token for the next attempt; the open socket is kept
//   disconnectGateway()              stop until the next connect
//   sendWsMessage(message)           send if open, else warn and drop
//   startGatewayLifecycle()          follow `session` and page visibility; returns stop()
//   handleFrame(text)                parse, log, decode and deliver one text frame (what the
//                                    socket calls)
//
// Resuming: every event the backend numbers carries "seq"; the gateway remembers the highest
// it has applied and reconnects with &resume=<it>, so the backend first replays what was missed
// while the socket was down. A connection starts with "ready" {seq, resumed}; when a reconnect
// could not resume (the point was too old or unknown), it delivers a "resync" live event and
// the stores load again what they show. Events at or below the remembered number are copies
// and are dropped. The open socket is renewed with {"type":"auth","token"} whenever the session
// refreshes, so the backend keeps it open past the first token's expiry.
//   gatewayUrl(token), reconnectDelay(attempt)
//   RECONNECT_BASE_MS, RECONNECT_MAX_MS, PING_INTERVAL_MS
import { writable, get } from 'svelte/store';
import { getSettings } from './settings';
import { session } from './session';
import { decodeGatewayMessage, deliverLiveEvents } from './live';

export type WsStatus = 'disconnected' | 'connecting' | 'connected';

export const RECONNECT_BASE_MS = 1000;
export const RECONNECT_MAX_MS = 30000;
export const PING_INTERVAL_MS = 25000;

const OPEN = 1;

export const wsStatus = writable<WsStatus>('disconnected');

let socket: WebSocket | null = null;
let token: string | null = null;
let attempt = 0;
let reconnectTimer: ReturnType<typeof setTimeout> | null = null;
let pingTimer: ReturnType<typeof setInterval> | null = null;
// The highest event number applied (null until the first "ready"), and whether a connection
// has been ready before (a later one that cannot resume means events were missed).
let lastSeq: number | null = null;
let readyBefore = false;

export function gatewayUrl(accessToken: string, resumeFrom: number | null = null): string {
  const url = getSettings().apiBaseUrl.replace(/^http/, 'ws') + '/ws?token=' + encodeURIComponent(accessToken);
  return resumeFrom === null ? url : url + '&resume=' + resumeFrom;
}

// The wait before attempt n + 1: the doubling back-off, less a random part of up to half of
// it, so the clients of a restarted backend do not all come back in the same instant.
export function reconnectDelay(n: number, random: () => number = Math.random): number {
  const ceiling = Math.min(RECONNECT_BASE_MS * 2 ** n, RECONNECT_MAX_MS);
  return ceiling - Math.floor(random() * (ceiling / 2));
}

function stopPing(): void {
  if (pingTimer !== null) clearInterval(pingTimer);
  pingTimer = null;
}

function cancelReconnect(): void {
  if (reconnectTimer !== null) clearTimeout(reconnectTimer);
  reconnectTimer = null;
}

// Detaches our handlers so a socket being replaced cannot touch the state of its successor.
function closeQuietly(ws: WebSocket): void {
  ws.onopen = ws.onmessage = ws.onclose = ws.onerror = null;
  try {
    ws.close();
  } catch {
    // Already closed.
  }
}

function onClosed(): void {
  wsStatus.set('disconnected');
  stopPing();
  scheduleReconnect();
}

function open(): void {
  if (socket) closeQuietly(socket);
  socket = null;
  stopPing();
  wsStatus.set('connecting');
  let ws: WebSocket;
  try {
    ws = new WebSocket(gatewayUrl(token ?? '', lastSeq));
  } catch (err) {
    console.error('[Juv WS] Failed to open gateway:', err);
    onClosed();
    return;
  }
  socket = ws;
  ws.onopen = () => {
    if (socket !== ws) return;
    wsStatus.set('connected');
    attempt = 0;
    stopPing();
    pingTimer = setInterval(() => {
      if (socket === ws && ws.readyState === OPEN) ws.send(JSON.stringify({ type: 'ping' }));
    }, PING_INTERVAL_MS);
  };
  ws.onmessage = (ev: MessageEvent) => {
    if (socket !== ws || typeof ev.data !== 'string') return;
    handleFrame(ev.data);
  };
  ws.onclose = () => {
    if (socket !== ws) return;
    onClosed();
  };
  ws.onerror = () => {
    if (socket !== ws) return;
    try {
      ws.close();
    } catch {
      onClosed();
    }
  };
}

function scheduleReconnect(): void {
  if (!token) return;
  cancelReconnect();
  reconnectTimer = setTimeout(() => {
    reconnectTimer = null;
    attempt += 1;
    open();
  }, reconnectDelay(attempt));
}

export function connectGateway(accessToken: string): void {
  token = accessToken;
  attempt = 0;
  cancelReconnect();
  open();
}

export function updateGatewayToken(accessToken: string): void {
  if (accessToken === token) return;
  token = accessToken;
  // The open socket lives on with the new token (not logged: it is a secret).
  if (socket && socket.readyState === OPEN) socket.send(JSON.stringify({ type: 'auth', token: accessToken }));
}

export function disconnectGateway(): void {
  token = null;
  lastSeq = null;
  readyBefore = false;
  cancelReconnect();
  stopPing();
  if (socket) closeQuietly(socket);
  socket = null;
  wsStatus.set('disconnected');
}

export function sendWsMessage(message: { type: string; [key: string]: unknown }): void {
  if (socket && socket.readyState === OPEN) {
    console.debug('[Juv WS] sending:', message.type, message);
    socket.send(JSON.stringify(message));
  } else {
    console.warn('[Juv WS] sendWsMessage called but ws not open, readyState:', socket ? socket.readyState : '');
  }
}

export function startGatewayLifecycle(): () => void {
  let connectedOnce = false;
  const unsubscribe = session.subscribe((s) => {
    const t = s?.access_token;
    if (t) {
      if (connectedOnce) updateGatewayToken(t);
      else {
        connectedOnce = true;
        connectGateway(t);
      }
    } else {
      connectedOnce = false;
      disconnectGateway();
    }
  });
  const onVisibility = () => {
    if (document.visibilityState === 'visible' && token && get(wsStatus) === 'disconnected') connectGateway(token);
  };
  const hasDocument = typeof document !== 'undefined';
  if (hasDocument) document.addEventListener('visibilitychange', onVisibility);
  return () => {
    unsubscribe();
    if (hasDocument) document.removeEventListener('visibilitychange', onVisibility);
    connectedOnce = false;
    disconnectGateway();
  };
}

// Tracks the event numbers: false for a copy of an event already applied.
function fresh(msg: { type?: unknown; seq?: unknown; resumed?: unknown }): boolean {
  if (msg.type === 'ready') {
    const cannotResume = readyBefore && msg.resumed !== true;
    readyBefore = true;
    if (typeof msg.seq === 'number') lastSeq = Math.max(lastSeq ?? 0, msg.seq);
    if (cannotResume) {
      console.info('[Juv WS] could not resume; loading again');
      deliverLiveEvents([{ type: 'resync' }]);
    }
    return false;
  }
  if (typeof msg.seq !== 'number') return true;
  if (lastSeq !== null && msg.seq <= lastSeq) return false;
  lastSeq = msg.seq;
  return true;
}

export function handleFrame(raw: string): void {
  try {
    const msg = JSON.parse(raw);
    if (msg.type !== 'pong') {
      console.debug('[Juv WS] received:', msg.type, msg.type === 'server_event' ? msg.event : '', msg);
    }
    if (msg.type === 'error') console.error('WS server error:', msg.message);
    if (!fresh(msg)) return;
    deliverLiveEvents(decodeGatewayMessage(msg));
  } catch (err) {
    console.error('[Juv WS] Failed to parse WS message:', err, raw);
  }
}

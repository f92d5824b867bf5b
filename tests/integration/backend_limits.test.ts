// The backend under hostile clients: what one connection may send, hold or leave unread, and
// what happens to connections that are closed, idle or never finish their request. The limits
// are set small through the environment (JUV_BACKEND_*), so nothing here waits for a default.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import WebSocket from 'ws';
import { startBackend, type Backend } from '../support/backend';
import { until } from '../support/wait';

const AVA = '00000000-0000-4000-8000-000000000001';
const BEN = '00000000-0000-4000-8000-000000000002';

let be: Backend;

beforeAll(async () => {
  be = await startBackend({
    seed: true,
    env: {
      JUV_BACKEND_HTTP_REQUEST_TIMEOUT_MS: '400',
      // Longer than fetch keeps idle connections (4 s), which would otherwise reuse one the server
      // has just closed; the idle time-out itself is tested on a backend of its own below.
      JUV_BACKEND_HTTP_IDLE_TIMEOUT_MS: '10000',
      JUV_BACKEND_HTTP_SWEEP_INTERVAL_MS: '50',
      JUV_BACKEND_WS_MAX_MESSAGE_BYTES: String(256 * 1024),
      JUV_BACKEND_WS_MESSAGES_PER_SECOND: '20',
      JUV_BACKEND_WS_MESSAGE_BURST: '60',
      JUV_BACKEND_WS_BYTES_PER_SECOND: String(64 * 1024 * 1024),
      JUV_BACKEND_WS_BYTE_BURST: String(64 * 1024 * 1024),
      JUV_BACKEND_WS_MAX_QUEUED_BYTES: String(256 * 1024),
      JUV_BACKEND_WS_CLOSE_GRACE_MS: '300'
    }
  });
});
afterAll(async () => {
  await be?.stop();
});

const enc = encodeURIComponent;

function open(url: string): Promise<WebSocket> {
  const ws = new WebSocket(url, { perMessageDeflate: false });
  return new Promise((resolve, reject) => {
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
  });
}
const gateway = (user: string) => open(`${be.wsUrl}/ws?token=${enc(be.tokenFor(user))}`);
const channels = (b = be) => open(`${b.wsUrl}/realtime/v1/websocket?apikey=${enc(b.anonKey)}&vsn=2.0.0`);

function closed(ws: WebSocket): Promise<{ code: number; reason: string }> {
  return new Promise((resolve) => ws.once('close', (code, reason) => resolve({ code, reason: reason.toString() })));
}

// The next text message, parsed.
function next(ws: WebSocket): Promise<any> {
  return new Promise((resolve) => ws.once('message', (d) => resolve(JSON.parse(d.toString()))));
}

async function health(): Promise<number> {
  return (await fetch(`${be.url}/health`)).status;
}

function openDescriptors(): number {
  return fs.readdirSync(`/proc/${be.process.pid}/fd`).length;
}

// A raw TCP connection with what it has received so far and whether the server closed it.
function rawConnection(b = be): Promise<{ sock: net.Socket; data: () => string; ended: Promise<void> }> {
  return new Promise((resolve, reject) => {
    const port = Number(new URL(b.url).port);
    const sock = net.connect(port, '127.0.0.1');
    let data = '';
    sock.setEncoding('utf8');
    sock.on('data', (d: string) => (data += d));
    const ended = new Promise<void>((r) => sock.once('close', () => r()));
    sock.once('connect', () => resolve({ sock, data: () => data, ended }));
    sock.on('error', reject);
  });
}

describe('JSON nested past any use', () => {
  const deep = '['.repeat(100_000) + ']'.repeat(100_000);

  it('is refused on the channel socket, which lives on', async () => {
    const ws = await channels();
    ws.send(`["1","1","realtime:server:x","broadcast",{"type":"broadcast","event":"e","payload":${deep}}]`);
    ws.send('[null,"2","phoenix","heartbeat",{}]');
    const reply = await next(ws);
    expect(reply[1]).toBe('2');
    expect(reply[4].status).toBe('ok');
    ws.close();
  });

  it('is refused on the gateway, which lives on', async () => {
    const ws = await gateway(AVA);
    const replies: any[] = [];
    ws.on('message', (d) => replies.push(JSON.parse(d.toString())));
    ws.send(deep);
    ws.send(JSON.stringify({ type: 'ping' }));
    await until(() => replies.some((m) => m.type === 'pong'));
    expect(replies).toContainEqual({ type: 'error', message: 'Malformed message' });
    ws.close();
  });
});

describe('one WebSocket connection', () => {
  it.each([
    ['gateway', () => gateway(AVA)],
    ['channel socket', channels]
  ])('closes the %s on a message whose fragments together pass the limit', async (_name, connect) => {
    const ws = await connect();
    const done = closed(ws);
    const piece = Buffer.alloc(64 * 1024, 0x20);
    for (let i = 0; i < 8; i++) ws.send(piece, { binary: false, fin: false });
    ws.send(piece, { binary: false, fin: true });
    expect(await done).toEqual({ code: 1009, reason: 'Message too large' });
    expect(await health()).toBe(200);
  });

  it('closes a flooding gateway client while another user is served', async () => {
    const flooder = await gateway(AVA);
    const done = closed(flooder);
    for (let i = 0; i < 2000 && flooder.readyState === WebSocket.OPEN; i++) flooder.send('{"type":"ping"}');
    expect(await done).toEqual({ code: 4008, reason: 'Rate limit exceeded' });
    const r = await fetch(`${be.url}/users/me`, { headers: { Authorization: `Bearer ${be.tokenFor(BEN)}` } });
    expect(r.status).toBe(200);
  });

  it('lets a cut flooder that is slow to read still read why, while its last frames arrive', async () => {
    // Frames that reach a socket the server has closed reset the connection; a client whose
    // write fails then never reads the close frame waiting for it.
    const c = await rawConnection();
    c.sock.write(
      `GET /ws?token=${enc(be.tokenFor(BEN))} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
        'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n'
    );
    await until(() => c.data().includes('\r\n\r\n'));
    c.sock.pause();
    // Text frames {"type":"ping"}, masked with a zero key.
    const ping = Buffer.concat([Buffer.from([0x81, 0x80 | 15, 0, 0, 0, 0]), Buffer.from('{"type":"ping"}')]);
    const pings = Buffer.concat(Array.from({ length: 100 }, () => ping));
    c.sock.write(pings); // past the burst: closed with 4008
    for (let i = 0; i < 4; i++) {
      await new Promise((r) => setTimeout(r, 250)); // past the close grace time (300 ms) in all
      c.sock.write(pings);
    }
    c.sock.resume();
    await c.ended;
    expect(c.data()).toContain('Rate limit exceeded');
  });

  it('allows a steady rate within the limit', async () => {
    const ws = await gateway(BEN);
    let pongs = 0;
    ws.on('message', (d) => (JSON.parse(d.toString()).type === 'pong' ? pongs++ : 0));
    for (let i = 0; i < 50; i++) ws.send('{"type":"ping"}');
    await until(() => pongs === 50);
    expect(ws.readyState).toBe(WebSocket.OPEN);
    ws.close();
  });
});

describe('a client that leaves its messages unread', () => {
  // Its own backend: the sender here must not run into the rate limits set low above.
  let own: Backend;
  beforeAll(async () => {
    own = await startBackend({
      seed: true,
      env: { JUV_BACKEND_WS_MAX_QUEUED_BYTES: String(256 * 1024), JUV_BACKEND_WS_CLOSE_GRACE_MS: '300',
             JUV_BACKEND_WS_MESSAGES_PER_SECOND: '100000', JUV_BACKEND_WS_MESSAGE_BURST: '100000',
             JUV_BACKEND_WS_BYTES_PER_SECOND: String(1 << 30), JUV_BACKEND_WS_BYTE_BURST: String(1 << 30) }
    });
  });
  afterAll(async () => {
    await own?.stop();
  });

  it('is cut once too much is queued for it, and the rest are served', async () => {
    // Ben joins a channel and stops reading; Ava broadcasts on it until Ben is cut.
    const servers: { id: string }[] = await (
      await fetch(`${own.url}/servers/me`, { headers: { Authorization: `Bearer ${own.tokenFor(BEN)}` } })
    ).json();
    const topic = `realtime:server:${servers[0].id}`;
    const join = (ws: WebSocket, user: string) => {
      ws.send(JSON.stringify(['1', '1', topic, 'phx_join', { config: { private: true }, access_token: own.tokenFor(user) }]));
      return next(ws);
    };
    const reader = await channels(own);
    expect((await join(reader, BEN))[4].status).toBe('ok');
    const sender = await channels(own);
    expect((await join(sender, AVA))[4].status).toBe('ok');
    let readerClosed = false;
    void closed(reader).then(() => (readerClosed = true));
    reader.pause();

    const cut = () => own.stderr().includes('Closing a connection that does not read');
    const frame = JSON.stringify([null, null, topic, 'broadcast', { type: 'broadcast', event: 'note', payload: { blob: 'x'.repeat(60 * 1024) } }]);
    // Far more than the kernel's socket buffers hold (about 1000 × 60 KiB), until the cut.
    for (let i = 0; i < 1000 && !cut(); i++) {
      sender.send(frame);
      if (i % 10 === 9) await new Promise((r) => setTimeout(r, 5));
    }
    await until(cut, 10_000);
    reader.resume();
    await until(() => readerClosed, 10_000);
    expect(sender.readyState).toBe(WebSocket.OPEN);
    sender.close();
  });
});

describe('HTTP connections', () => {
  it('listens with a backlog that takes a reconnect storm', () => {
    const port = new URL(be.url).port;
    const line = execFileSync('ss', ['-Hltn', `sport = :${port}`], { encoding: 'utf8' }).trim();
    const backlog = Number(line.split(/\s+/)[2]); // State Recv-Q Send-Q: Send-Q is the backlog
    expect(backlog).toBeGreaterThanOrEqual(1024);
  });

  it('closes kept-alive connections that the client closed, down to the descriptors it had', async () => {
    const agentless = async () => {
      const c = await rawConnection();
      c.sock.write('GET /health HTTP/1.1\r\nHost: x\r\n\r\n');
      await until(() => c.data().includes('\r\n\r\n'));
      c.sock.end();
      await c.ended;
    };
    await health();
    const before = openDescriptors();
    await Promise.all(Array.from({ length: 40 }, agentless));
    await until(() => openDescriptors() <= before, 5000);
  });

  it('closes a connection whose request never finishes', async () => {
    const c = await rawConnection();
    c.sock.write('GET /health HTTP/1.1\r\nHost: x\r\n');
    await c.ended;
    expect(c.data()).toBe('');
  });

  it('closes a connection that sends nothing', async () => {
    const c = await rawConnection();
    await c.ended;
  });

  it('keeps a connection between requests until the idle time-out', async () => {
    const idle = await startBackend({
      env: { JUV_BACKEND_HTTP_REQUEST_TIMEOUT_MS: '400', JUV_BACKEND_HTTP_IDLE_TIMEOUT_MS: '1500', JUV_BACKEND_HTTP_SWEEP_INTERVAL_MS: '50' }
    });
    try {
      const c = await rawConnection(idle);
      c.sock.write('GET /health HTTP/1.1\r\nHost: x\r\n\r\n');
      await until(() => c.data().includes('\r\n\r\n'));
      // Well past the request time-out, within the idle one: the connection still serves.
      await new Promise((r) => setTimeout(r, 600));
      c.sock.write('GET /health HTTP/1.1\r\nHost: x\r\n\r\n');
      await until(() => c.data().split('HTTP/1.1 200').length === 3);
      await c.ended;
    } finally {
      await idle.stop();
    }
  });
});

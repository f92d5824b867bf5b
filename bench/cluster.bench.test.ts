// Two backend nodes on one store with fan-out through NATS (tests/support/cluster.ts), 1,000
// gateway clients split over the two nodes, members of 10 servers of 100:
//   cluster_posts_per_s_per_node     room messages one node takes per second while both nodes
//                                    are posted to at once (8 writers each), every message
//                                    delivered to its server's 100 members on both nodes
//   cluster_delivery_p50_ms / _p99_ms  from the post's request until a member's gateway has it,
//                                    over every member, at a paced 40 posts/s spread over both
//   nats_cpu_us_per_event            the NATS server's CPU time per event a node published
//   nats_bytes_per_event             bytes in and out of the NATS server per event
//   node_cpu_us_per_post             an API node's CPU time per post (its own and the delivery
//                                    of the other node's)
//   store_cpu_us_per_post            the database server's CPU time per post (PostgreSQL only)
//   node_rss_kib_per_client          an API node's resident memory per gateway connection
// An "event" is what a post makes a node publish: one gateway message and the server's and the
// room's channel event.
import fs from 'node:fs';
import { afterAll, expect, it } from 'vitest';
import { startCluster, type Cluster } from '../tests/support/cluster';
import { GatewayClient, restCaller } from '../tests/support/gateway';
import { figure } from './figures';

const CLIENTS = Number(process.env.BENCH_CLUSTER_CLIENTS ?? 1000);
const SERVERS = 10;
const enc = encodeURIComponent;

let cl: Cluster;
const gateways: GatewayClient[] = [];
afterAll(async () => {
  for (const g of gateways) g.ws.terminate();
  await cl?.stop();
});

// CPU time (user + system) of a process and its children that are still running, in µs.
function cpuUs(pid: number): number {
  const ticks = (p: number) => {
    try {
      const f = fs.readFileSync(`/proc/${p}/stat`, 'utf8').split(') ')[1].split(' ');
      return Number(f[11]) + Number(f[12]);
    } catch {
      return 0;
    }
  };
  let total = ticks(pid);
  for (const t of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      for (const c of fs.readFileSync(`/proc/${pid}/task/${t}/children`, 'utf8').trim().split(/\s+/).filter(Boolean))
        total += ticks(Number(c));
    } catch {
      /* gone */
    }
  }
  return (total * 1e6) / 100; // USER_HZ
}

function percentile(sorted: number[], p: number): number {
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
}

it('cluster figures', async () => {
  cl = await startCluster({ env: { JUV_CLUSTER_BEAT_MS: '2000', JUV_CLUSTER_NODE_TIMEOUT_MS: '10000' } });
  const calls = cl.nodes.map((n) => restCaller(() => n.url));
  // Users: owners of the servers first, then members; each user on node (index % 2).
  const users: Array<{ id: string; token: string; node: number; server: number }> = [];
  const servers: Array<{ id: string; room: string; code: string }> = [];
  for (let i = 0; i < CLIENTS; i++) {
    const id = crypto.randomUUID();
    const token = cl.nodes[0].tokenFor(id);
    const node = i % 2;
    const r = await calls[node](token, 'POST', '/users/me/setup', { username: `bench_${i}_${id.slice(0, 4)}`, displayName: `B${i}` });
    expect(r.status).toBe(201);
    const server = i % SERVERS;
    if (i < SERVERS) {
      const s = (await calls[node](token, 'POST', '/servers', { name: `Bench ${i}` })).body;
      const room = (await calls[node](token, 'GET', `/servers/${enc(s.id)}`)).body.rooms[0].id;
      const code = (await calls[node](token, 'POST', `/servers/${enc(s.id)}/invites`, {})).body.code;
      servers.push({ id: s.id, room, code });
    } else {
      expect((await calls[node](token, 'POST', `/servers/join/${enc(servers[server].code)}`)).status).toBeLessThan(300);
    }
    users.push({ id, token, node, server });
  }
  // Every member's gateway; each notes when it got each message (by content).
  const rss = () => cl.nodes.map((n) => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${n.process.pid}/status`, 'utf8'))![1]));
  const rssBefore = rss();
  const received = new Map<string, number[]>();
  for (const u of users) {
    const g = await GatewayClient.open(cl.nodes[u.node].wsUrl, u.token);
    g.ws.removeAllListeners('message');
    g.ws.on('message', (d) => {
      const text = d.toString();
      const at = text.indexOf('"content":"bench ');
      if (at < 0) return;
      const key = text.slice(at + 11, text.indexOf('"', at + 11));
      const list = received.get(key);
      if (list) list.push(performance.now());
      else received.set(key, [performance.now()]);
    });
    gateways.push(g);
  }
  await new Promise((r) => setTimeout(r, 1000));
  const rssAfter = rss();
  figure('node_rss_kib_per_client', (rssAfter[0] - rssBefore[0] + rssAfter[1] - rssBefore[1]) / CLIENTS, 'KiB');

  // Throughput: 8 writers per node, each posting as a member of the servers in turn.
  const PER_NODE = 600;
  const natsPid = cl.nats.process.pid!;
  const nodePids = cl.nodes.map((n) => n.process.pid!);
  const storePid = cl.storePid?.() ?? null;
  const before = { nats: cpuUs(natsPid), nodes: nodePids.map(cpuUs), store: storePid ? cpuUs(storePid) : 0, varz: await cl.natsVarz() };
  const started = performance.now();
  const perNode = await Promise.all(
    [0, 1].map(async (node) => {
      const writers = users.filter((u) => u.node === node).slice(0, 8 * SERVERS);
      let n = 0;
      const t0 = performance.now();
      await Promise.all(
        Array.from({ length: 8 }, async (_, w) => {
          while (n < PER_NODE) {
            const i = n++;
            const u = writers[(w * SERVERS + i) % writers.length];
            const s = servers[u.server];
            const r = await calls[node](u.token, 'POST', `/servers/${enc(s.id)}/rooms/${enc(s.room)}/messages`, { content: `bench t${node}-${i}` });
            expect(r.status).toBe(201);
          }
        })
      );
      return PER_NODE / ((performance.now() - t0) / 1000);
    })
  );
  const elapsed = (performance.now() - started) / 1000;
  const posts = 2 * PER_NODE;
  // Wait for the deliveries to end before reading the costs.
  const expected = posts * (CLIENTS / SERVERS);
  const deadline = Date.now() + 60_000;
  const count = () => [...received.values()].reduce((a, l) => a + l.length, 0);
  while (count() < expected && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
  const after = { nats: cpuUs(natsPid), nodes: nodePids.map(cpuUs), store: storePid ? cpuUs(storePid) : 0, varz: await cl.natsVarz() };
  expect(count()).toBe(expected);
  figure('cluster_posts_per_s_per_node', Math.min(...perNode), 'posts/s');
  figure('cluster_posts_per_s_total', posts / elapsed, 'posts/s');
  const events = posts * 3;
  figure('nats_cpu_us_per_event', (after.nats - before.nats) / events, 'us');
  figure('nats_bytes_per_event', (after.varz.in_bytes - before.varz.in_bytes + after.varz.out_bytes - before.varz.out_bytes) / events, 'B');
  figure('node_cpu_us_per_post', (after.nodes[0] - before.nodes[0] + after.nodes[1] - before.nodes[1]) / posts, 'us');
  if (storePid) figure('store_cpu_us_per_post', (after.store - before.store) / posts, 'us');

  // Latency at a paced rate: 40 posts/s for 10 s, alternating nodes and servers.
  received.clear();
  const sentAt = new Map<string, number>();
  const RATE = 40;
  const N = 400;
  const pending: Promise<unknown>[] = [];
  const t0 = performance.now();
  for (let i = 0; i < N; i++) {
    const wait = t0 + (i * 1000) / RATE - performance.now();
    if (wait > 0) await new Promise((r) => setTimeout(r, wait));
    const node = i % 2;
    const u = users.filter((x) => x.node === node)[(i * 7) % (CLIENTS / 2)];
    const s = servers[u.server];
    const key = `p${i}`;
    sentAt.set(key, performance.now());
    pending.push(calls[node](u.token, 'POST', `/servers/${enc(s.id)}/rooms/${enc(s.room)}/messages`, { content: `bench ${key}` }));
  }
  await Promise.all(pending);
  const want = N * (CLIENTS / SERVERS);
  const end = Date.now() + 30_000;
  while ([...received.values()].reduce((a, l) => a + l.length, 0) < want && Date.now() < end)
    await new Promise((r) => setTimeout(r, 100));
  const lat: number[] = [];
  for (const [key, times] of received) {
    const at = sentAt.get(key.replace(/^bench /, ''));
    if (at !== undefined) for (const t of times) lat.push(t - at);
  }
  expect(lat.length).toBe(want);
  lat.sort((a, b) => a - b);
  figure('cluster_delivery_p50_ms', percentile(lat, 0.5), 'ms');
  figure('cluster_delivery_p99_ms', percentile(lat, 0.99), 'ms');
}, 600_000);

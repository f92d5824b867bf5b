// The whole product side by side with the same interface in Debian Chromium's app mode
// (`chromium --app=…`, what browser-engine desktop clients amount to), in one run against one
// local backend with demo data:
//   - time from start to the signed-in first screen, session restored from storage, median of
//     JUV_BENCH_RUNS runs (default 3): both started plainly (no driver), both timed to the same
//     report, two animation frames after the interface's first screen is on the page ("Interface
//     frame shown screen=app": Juv's host logs it, Chromium's console prints it);
//   - summed PSS of every process of each client as if it ran alone (see aloneKb) after
//     JUV_BENCH_IDLE_SECONDS (default 60) idle in a room, both started plainly (no driver) and
//     sampled from outside;
//   - the same through a busy room that holds JUV_BENCH_BUSY_HISTORY (default 150) messages
//     of history before the clients open it: JUV_BENCH_BUSY_MESSAGES (default 3,000) from a
//     second user at JUV_BENCH_BUSY_RATE per second (default 5): the PSS at the end, Juv's
//     growth over its idle figure at the end and at the most, and its growth per 1,000
//     messages over the last two thirds of the run.
// Prints `name: value unit` lines and the ratios Juv/Chromium.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import type { AddressInfo } from 'node:net';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { expect, it } from 'vitest';
import { startBackend } from '../tests/support/backend';
import { signInSession } from '../tests/support/api';
import { CHROMIUM_ARGS, CHROMIUM_PATH } from '../tests/browser/support/chromium';
import { hostBinary, makeHome, root, startHost, type Host } from '../tests/e2e/support/host';

const RUNS = Number(process.env.JUV_BENCH_RUNS ?? 3);
const IDLE_S = Number(process.env.JUV_BENCH_IDLE_SECONDS ?? 60);
const BUSY_MESSAGES = Number(process.env.JUV_BENCH_BUSY_MESSAGES ?? 3000);
const BUSY_RATE = Number(process.env.JUV_BENCH_BUSY_RATE ?? 5);
const BUSY_HISTORY = Number(process.env.JUV_BENCH_BUSY_HISTORY ?? 150);
const SAMPLE_EVERY = 100;
const CHLOE = '00000000-0000-4000-8000-000000000003'; // seeded member of the demo server
const BEN = '00000000-0000-4000-8000-000000000002'; // the busy second user
const RAIL = '[data-testid="server-rail"]';

const median = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const figure = (name: string, value: number, unit: string) =>
  console.log(`${name}: ${Number.isInteger(value) ? value : value.toFixed(2)} ${unit}`);

function descendants(pid: number): number[] {
  const all = [pid];
  for (let i = 0; i < all.length; i++) {
    const dir = `/proc/${all[i]}/task`;
    if (!fs.existsSync(dir)) continue;
    for (const t of fs.readdirSync(dir)) {
      try {
        const kids = fs.readFileSync(`${dir}/${t}/children`, 'utf8').trim();
        if (kids) all.push(...kids.split(/\s+/).map(Number));
      } catch {
        /* the task ended meanwhile */
      }
    }
  }
  return [...new Set(all)];
}

// The summed PSS of a group of processes as if they were alone on the machine: every resident
// page counted once, whichever of them map it. (Plain PSS splits a shared library's pages among
// every process on the machine that maps them, so on a shared machine it moves with what else
// runs.) The pages are told apart by their physical frame in /proc/<pid>/pagemap (root only).
function aloneKb(pids: number[]): number {
  const frames = new Set<number>();
  const CHUNK = 65536; // pagemap entries read at a time
  const buf = Buffer.alloc(CHUNK * 8);
  for (const pid of pids) {
    let maps: string;
    let fd: number;
    try {
      maps = fs.readFileSync(`/proc/${pid}/smaps`, 'utf8');
      fd = fs.openSync(`/proc/${pid}/pagemap`, 'r');
    } catch {
      continue; // gone
    }
    try {
      let first = 0;
      let pages = 0;
      for (const line of maps.split('\n')) {
        const head = /^([0-9a-f]+)-([0-9a-f]+) /.exec(line);
        if (head) {
          first = parseInt(head[1], 16) / 4096;
          pages = (parseInt(head[2], 16) - parseInt(head[1], 16)) / 4096;
          continue;
        }
        const rss = /^Rss:\s+(\d+)/.exec(line);
        if (!rss || rss[1] === '0') continue;
        for (let off = 0; off < pages; off += CHUNK) {
          const n = Math.min(CHUNK, pages - off);
          const got = fs.readSync(fd, buf, 0, n * 8, (first + off) * 8);
          for (let i = 0; i + 8 <= got; i += 8) {
            const high = buf.readUInt32LE(i + 4);
            // Bit 63: present; bits 0-54: the frame number.
            if (high & 0x80000000) frames.add((high & 0x7fffff) * 0x100000000 + buf.readUInt32LE(i));
          }
        }
      }
    } catch {
      // The process ended while being read: what was read counts.
    } finally {
      fs.closeSync(fd);
    }
  }
  return frames.size * 4;
}

// A program started as a user would (own process group, no driver), its output in memory.
interface Plain {
  pid: number;
  waitForLine(text: string, timeoutMs: number): Promise<void>;
  stop(): Promise<void>;
}

function spawnPlain(bin: string, args: string[], env: Record<string, string> = {}): Plain {
  const child = spawn(bin, args, { env: { ...process.env, ...env }, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  const keep = (d: Buffer) => {
    out = (out + d.toString()).slice(-65536);
  };
  child.stdout!.on('data', keep);
  child.stderr!.on('data', keep);
  const exited = new Promise<void>((r) => child.once('exit', () => r()));
  return {
    pid: child.pid!,
    async waitForLine(text, timeoutMs) {
      const end = Date.now() + timeoutMs;
      while (!out.includes(text)) {
        if (Date.now() > end || child.exitCode !== null) throw new Error(`no "${text}" from ${bin}: ${out.slice(-2000)}`);
        await new Promise((r) => setTimeout(r, 10));
      }
    },
    async stop() {
      if (child.exitCode !== null) return;
      try {
        process.kill(-child.pid!, 'SIGTERM');
      } catch {
        return;
      }
      await Promise.race([exited, new Promise((r) => setTimeout(r, 10_000))]);
    }
  };
}

// Least-squares slope of y over x.
function slope(points: [number, number][]): number {
  const n = points.length;
  if (n < 2) return 0;
  const mx = points.reduce((s, [x]) => s + x, 0) / n;
  const my = points.reduce((s, [, y]) => s + y, 0) / n;
  const sxy = points.reduce((s, [x, y]) => s + (x - mx) * (y - my), 0);
  const sxx = points.reduce((s, [x]) => s + (x - mx) ** 2, 0);
  return sxx ? sxy / sxx : 0;
}

// In Chromium the interface's first screen is reported on the console the way Juv's host reports
// it in its log: two animation frames after the interface's "juv:first-screen" event.
const FIRST_SCREEN_REPORT = `<script>addEventListener('juv:first-screen', (e) =>
  requestAnimationFrame(() => requestAnimationFrame(() => console.log('Interface frame shown screen=' + e.detail))),
  { once: true });</script>`;

// Serves the built interface as a web deployment would, with the backend's settings in the page
// (and the first-screen report above).
async function serveInterface(settings: Record<string, string>): Promise<{ url: string; close(): void }> {
  const dir = path.join(root, 'ui/build');
  const types: Record<string, string> = {
    '.html': 'text/html',
    '.js': 'text/javascript',
    '.css': 'text/css',
    '.json': 'application/json',
    '.svg': 'image/svg+xml',
    '.png': 'image/png',
    '.woff2': 'font/woff2',
    '.woff': 'font/woff'
  };
  const index = fs
    .readFileSync(path.join(dir, 'index.html'), 'utf8')
    .replace('<head>', `<head><script>globalThis.__JUV_SETTINGS__=${JSON.stringify(settings)}</script>${FIRST_SCREEN_REPORT}`);
  const server = http.createServer((req, res) => {
    const rel = path.normalize(decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname));
    const file = path.join(dir, rel);
    if (!file.startsWith(dir) || !fs.existsSync(file) || fs.statSync(file).isDirectory() || rel === '/index.html') {
      res.writeHead(200, { 'Content-Type': 'text/html' }).end(index);
      return;
    }
    res.writeHead(200, { 'Content-Type': types[path.extname(file)] ?? 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${(server.address() as AddressInfo).port}`,
    close: () => server.close()
  };
}

async function launchChromiumApp(profile: string, url: string): Promise<{ context: BrowserContext; page: Page }> {
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM_PATH,
    headless: false,
    viewport: null,
    args: [`--app=${url}`, '--window-size=900,700', ...CHROMIUM_ARGS]
  });
  const deadline = Date.now() + 30_000;
  for (;;) {
    const page = context.pages().find((p) => p.url().startsWith(url));
    if (page) return { context, page };
    if (Date.now() > deadline) throw new Error('the app window did not open');
    await new Promise((r) => setTimeout(r, 20));
  }
}

it('measures Juv and Chromium app mode side by side', async () => {
  const backend = await startBackend({ seed: true });
  const web = await serveInterface({
    apiBaseUrl: backend.url,
    supabaseUrl: backend.url,
    supabaseAnonKey: backend.anonKey
  });
  const home = makeHome();
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'juv-bench-chromium-'));
  let host: Host | undefined;
  const plain: Plain[] = [];
  let chrome: { context: BrowserContext; page: Page } | undefined;
  try {
    const ownerToken = backend.tokenFor(CHLOE);
    const [server] = (await (
      await fetch(`${backend.url}/servers/me`, { headers: { Authorization: `Bearer ${ownerToken}` } })
    ).json()) as { id: string }[];
    const detail = (await (
      await fetch(`${backend.url}/servers/${encodeURIComponent(server.id)}`, {
        headers: { Authorization: `Bearer ${ownerToken}` }
      })
    ).json()) as { rooms: { id: string }[] };
    const juvEnv = () => ({
      ...home.env,
      JUV_API_BASE_URL: backend.url,
      JUV_SUPABASE_URL: backend.url,
      JUV_SUPABASE_ANON_KEY: backend.anonKey
    });
    const roomPath = `/servers/${encodeURIComponent(server.id)}/${encodeURIComponent(detail.rooms[0].id)}`;

    // Sign both in once by storing a session of Chloé where the auth client keeps it.
    const stored = JSON.stringify(await signInSession(backend.url, backend.anonKey, { user_id: CHLOE }));
    const key = `sb-${new URL(backend.url).hostname.split('.')[0]}-auth-token`;
    host = await startHost({ backend, home });
    await host.waitFor(`return document.readyState === 'complete'`, 60_000);
    await host.driver.executeScript('localStorage.setItem(arguments[0], arguments[1])', key, stored);
    await host.driver.get('app://localhost/');
    await host.waitFor(`return !!document.querySelector('${RAIL}')`, 60_000);
    await host.quit();
    host = undefined;

    chrome = await launchChromiumApp(profile, web.url + '/');
    await chrome.page.evaluate(([k, v]) => localStorage.setItem(k, v), [key, stored] as const);
    await chrome.context.close();
    chrome = undefined;

    // Start-up to the signed-in first screen (drawn from the stored session). Both are started
    // as a user starts them and timed to the same report of the interface's first screen; a
    // driver's own start and polling would be in the figure otherwise.
    const juvStarts: number[] = [];
    const chromeStarts: number[] = [];
    for (let i = 0; i < RUNS; i++) {
      let t0 = performance.now();
      const started = spawnPlain(hostBinary, [], { ...juvEnv(), NO_COLOR: '1' });
      plain.push(started);
      await started.waitForLine('Interface frame shown screen=app', 60_000);
      juvStarts.push(performance.now() - t0);
      await started.stop();

      t0 = performance.now();
      const app = spawnPlain(CHROMIUM_PATH, [
        `--app=${web.url}/`,
        `--user-data-dir=${profile}`,
        '--window-size=900,700',
        '--enable-logging=stderr',
        '--v=0',
        ...CHROMIUM_ARGS
      ]);
      plain.push(app);
      await app.waitForLine('Interface frame shown screen=app', 60_000);
      chromeStarts.push(performance.now() - t0);
      await app.stop();
    }
    const juvStart = median(juvStarts);
    const chromeStart = median(chromeStarts);
    figure('product_juv_start_to_signed_in_median', Math.round(juvStart), 'ms');
    figure('product_chromium_app_start_to_signed_in_median', Math.round(chromeStart), 'ms');
    figure('product_start_ratio_juv_over_chromium', juvStart / chromeStart, 'x');

    // The room holds history before the clients open it, as rooms in use do: the log starts
    // with a page of it and more to load.
    const benToken = backend.tokenFor(BEN);
    const postPath = roomPath.replace(/^\/servers\/([^/]+)\/([^/]+)$/, '/servers/$1/rooms/$2/messages');
    const post = async (content: string) => {
      const res = await fetch(`${backend.url}${postPath}`, {
        method: 'POST',
        headers: { Authorization: `Bearer ${benToken}`, 'Content-Type': 'application/json' },
        body: JSON.stringify({ content })
      });
      expect(res.ok).toBe(true);
    };
    for (let n = 1; n <= BUSY_HISTORY; n++) await post(`earlier message ${n} :fire:`);

    // Memory, both open on the same room and sampled from outside, neither driven by an
    // automation driver (WebDriver's own bookkeeping grows the web process with every message
    // and would be counted as Juv's): Juv restores the stored session and opens its first
    // server's room, Chromium is started on the room's address.
    const juv = spawnPlain(hostBinary, [], { ...juvEnv(), NO_COLOR: '1' });
    plain.push(juv);
    await juv.waitForLine('Interface frame shown', 60_000);
    const chromeApp = spawnPlain(CHROMIUM_PATH, [
      `--app=${web.url + roomPath}`,
      `--user-data-dir=${profile}`,
      '--window-size=900,700',
      ...CHROMIUM_ARGS
    ]);
    plain.push(chromeApp);

    await new Promise((r) => setTimeout(r, IDLE_S * 1000));
    const juvIdle = aloneKb(descendants(juv.pid)) / 1024;
    const chromeIdle = aloneKb(descendants(chromeApp.pid)) / 1024;
    figure(`product_juv_pss_idle_${IDLE_S}s`, Math.round(juvIdle), 'MiB');
    figure(`product_chromium_app_pss_idle_${IDLE_S}s`, Math.round(chromeIdle), 'MiB');
    figure('product_pss_idle_ratio_juv_over_chromium', juvIdle / chromeIdle, 'x');

    // A busy room: BUSY_MESSAGES messages from a second user at BUSY_RATE per second, both
    // clients sampled every SAMPLE_EVERY messages.
    const juvSamples: [number, number][] = [];
    const chromeSamples: [number, number][] = [];
    const t0 = Date.now();
    for (let n = 1; n <= BUSY_MESSAGES; n++) {
      const due = t0 + (n * 1000) / BUSY_RATE;
      if (due > Date.now()) await new Promise((r) => setTimeout(r, due - Date.now()));
      await post(`busy room message ${n} :fire:`);
      if (n % SAMPLE_EVERY === 0) {
        juvSamples.push([n, aloneKb(descendants(juv.pid)) / 1024]);
        chromeSamples.push([n, aloneKb(descendants(chromeApp.pid)) / 1024]);
      }
    }
    await new Promise((r) => setTimeout(r, 5000));
    const juvBusy = aloneKb(descendants(juv.pid)) / 1024;
    const chromeBusy = aloneKb(descendants(chromeApp.pid)) / 1024;
    console.info(`busy samples (messages, Juv MiB, Chromium MiB): ${juvSamples.map(([n, v], i) => `${n} ${v.toFixed(1)} ${chromeSamples[i][1].toFixed(1)}`).join('; ')}`);
    figure(`product_juv_pss_busy_${BUSY_MESSAGES}_messages`, Math.round(juvBusy), 'MiB');
    figure(`product_chromium_app_pss_busy_${BUSY_MESSAGES}_messages`, Math.round(chromeBusy), 'MiB');
    figure('product_pss_busy_ratio_juv_over_chromium', juvBusy / chromeBusy, 'x');
    // How far Juv grew over its idle figure after the messages and at the most (the collector's
    // saw-tooth lies between the two), and how fast it still grows once the room's window and
    // kept messages are full (the last two thirds of the run).
    figure('product_pss_busy_plateau_growth_mib', juvBusy - juvIdle, 'MiB');
    figure('product_pss_busy_peak_growth_mib', Math.max(...juvSamples.map(([, v]) => v), juvBusy) - juvIdle, 'MiB');
    const late = juvSamples.filter(([n]) => n > BUSY_MESSAGES / 3);
    figure('product_pss_growth_busy_mib_per_1000_messages', slope(late) * 1000, 'MiB');
  } finally {
    await host?.quit();
    for (const p of plain) await p.stop();
    await chrome?.context.close();
    web.close();
    await backend.stop();
    fs.rmSync(profile, { recursive: true, force: true });
    fs.rmSync(home.dir, { recursive: true, force: true });
  }
}, 3_600_000);

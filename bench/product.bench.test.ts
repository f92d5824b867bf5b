// The whole product side by side with the same interface in Debian Chromium's app mode
// (`chromium --app=…`, what browser-engine desktop clients amount to), in one run against one
// local backend with demo data:
//   - time from start to the signed-in first screen (the server rail drawn), session restored
//     from storage, median of JUV_BENCH_RUNS runs (default 3);
//   - summed PSS of every process of each client after JUV_BENCH_IDLE_SECONDS (default 60)
//     idle in a room;
//   - the same after JUV_BENCH_BUSY_SECONDS (default 600) of a busy room, one message per
//     second from a second user.
// Juv is driven through WebKitWebDriver (its --automation flag), Chromium through
// playwright-core; both counts include the driver's start. Prints `name: value unit` lines and
// the ratios Juv/Chromium.
import { spawnSync } from 'node:child_process';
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
import { hostPids, makeHome, root, startHost, type Host } from '../tests/e2e/support/host';

const RUNS = Number(process.env.JUV_BENCH_RUNS ?? 3);
const IDLE_S = Number(process.env.JUV_BENCH_IDLE_SECONDS ?? 60);
const BUSY_S = Number(process.env.JUV_BENCH_BUSY_SECONDS ?? 600);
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

function pssKb(pids: number[]): number {
  let sum = 0;
  for (const p of pids) {
    try {
      const m = /^Pss:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8'));
      if (m) sum += Number(m[1]);
    } catch {
      /* gone */
    }
  }
  return sum;
}

// The Chromium browser process started with this profile directory (its parent is not Chromium).
function chromiumRoot(profile: string): number {
  const r = spawnSync('pgrep', ['-f', '--', `--user-data-dir=${profile}`], { encoding: 'utf8' });
  const pids = r.stdout.split('\n').filter(Boolean).map(Number);
  for (const p of pids) {
    const ppid = Number(/^PPid:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${p}/status`, 'utf8'))?.[1]);
    if (!pids.includes(ppid)) return p;
  }
  throw new Error('Chromium is not running');
}

// Serves the built interface as a web deployment would, with the backend's settings in the page.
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
    .replace('<head>', `<head><script>globalThis.__JUV_SETTINGS__=${JSON.stringify(settings)}</script>`);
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

    // Start-up to the signed-in first screen.
    const juvStarts: number[] = [];
    const chromeStarts: number[] = [];
    for (let i = 0; i < RUNS; i++) {
      let t0 = performance.now();
      host = await startHost({ backend, home });
      await host.waitFor(`return !!document.querySelector('${RAIL}')`, 60_000);
      juvStarts.push(performance.now() - t0);
      await host.quit();
      host = undefined;

      t0 = performance.now();
      chrome = await launchChromiumApp(profile, web.url + '/');
      await chrome.page.waitForSelector(RAIL, { timeout: 60_000 });
      chromeStarts.push(performance.now() - t0);
      await chrome.context.close();
      chrome = undefined;
    }
    const juvStart = median(juvStarts);
    const chromeStart = median(chromeStarts);
    figure('product_juv_start_to_signed_in_median', Math.round(juvStart), 'ms');
    figure('product_chromium_app_start_to_signed_in_median', Math.round(chromeStart), 'ms');
    figure('product_start_ratio_juv_over_chromium', juvStart / chromeStart, 'x');

    // Memory, both open on the same room.
    host = await startHost({ backend, home });
    await host.waitFor(`return !!document.querySelector('${RAIL}')`, 60_000);
    await host.driver.get('app://localhost' + roomPath);
    await host.waitFor(`return !!document.querySelector('textarea')`, 60_000);
    chrome = await launchChromiumApp(profile, web.url + roomPath);
    await chrome.page.waitForSelector('textarea', { timeout: 60_000 });
    const juvPid = hostPids()[0];
    const chromePid = chromiumRoot(profile);

    await new Promise((r) => setTimeout(r, IDLE_S * 1000));
    const juvIdle = pssKb(descendants(juvPid)) / 1024;
    const chromeIdle = pssKb(descendants(chromePid)) / 1024;
    figure(`product_juv_pss_idle_${IDLE_S}s`, Math.round(juvIdle), 'MiB');
    figure(`product_chromium_app_pss_idle_${IDLE_S}s`, Math.round(chromeIdle), 'MiB');
    figure('product_pss_idle_ratio_juv_over_chromium', juvIdle / chromeIdle, 'x');

    const benToken = backend.tokenFor(BEN);
    const end = Date.now() + BUSY_S * 1000;
    let n = 0;
    while (Date.now() < end) {
      const res = await fetch(`${backend.url}${roomPath.replace(/^\/servers/, '/servers')}`.replace(
        /\/servers\/([^/]+)\/([^/]+)$/,
        '/servers/$1/rooms/$2/messages'
      ), {
        method: 'POST',
        headers: { Authorization: `Bearer ${benToken}`, 'Content-Type': 'application/json' },
        body: JSON.stringify({ content: `busy room message ${++n} :fire:` })
      });
      expect(res.ok).toBe(true);
      await new Promise((r) => setTimeout(r, 1000));
    }
    const last = `busy room message ${n} :fire:`.replace(' :fire:', '');
    await host.waitFor(`return document.body.innerText.includes(${JSON.stringify(last)})`, 20_000);
    await chrome.page.getByText(last, { exact: false }).first().waitFor({ timeout: 20_000 });
    const juvBusy = pssKb(descendants(juvPid)) / 1024;
    const chromeBusy = pssKb(descendants(chromePid)) / 1024;
    figure(`product_juv_pss_busy_${BUSY_S}s`, Math.round(juvBusy), 'MiB');
    figure(`product_chromium_app_pss_busy_${BUSY_S}s`, Math.round(chromeBusy), 'MiB');
    figure('product_pss_busy_ratio_juv_over_chromium', juvBusy / chromeBusy, 'x');
  } finally {
    await host?.quit();
    await chrome?.context.close();
    web.close();
    await backend.stop();
    fs.rmSync(profile, { recursive: true, force: true });
    fs.rmSync(home.dir, { recursive: true, force: true });
  }
}, 3_600_000);

// Interface rendering benchmark, in Debian's Chromium: the time to draw a room of 5,000
// messages and the time to apply 100 live messages to it, as medians over several runs, and
// the renderer's processor time per live message (a figure that holds on a loaded machine).
// Prints `name: value unit` lines.
import { build } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { chromium } from 'playwright-core';
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const root = path.resolve(import.meta.dirname, '..');
const RUNS = Number(process.env.BENCH_RUNS ?? 7);
const MESSAGES = 5000;
const LIVE = 100;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

async function bundle(outDir) {
  const src = fs.mkdtempSync(path.join(os.tmpdir(), 'juv-bench-src-'));
  fs.writeFileSync(
    path.join(src, 'index.html'),
    `<!doctype html><html><head><meta charset="utf-8"></head><body style="margin:0"><div id="app"></div>` +
      `<script type="module" src="${path.join(import.meta.dirname, 'ui-render/harness.ts')}"></script></body></html>`
  );
  const settings = JSON.parse(fs.readFileSync(path.join(root, 'config/build-settings.json'), 'utf8'));
  await build({
    root: src,
    logLevel: 'error',
    configFile: false,
    plugins: [svelte({ configFile: false, compilerOptions: { dev: false } })],
    define: { __JUV_BUILD_SETTINGS__: JSON.stringify({ ...settings, apiBaseUrl: 'http://127.0.0.1:9', supabaseUrl: 'http://127.0.0.1:9', supabaseAnonKey: 'bench' }) },
    resolve: {
      alias: {
        $core: path.join(root, 'ui/core'),
        $stores: path.join(root, 'ui/stores'),
        $components: path.join(root, 'ui/components'),
        '$app/navigation': path.join(import.meta.dirname, 'ui-render/app-navigation.ts')
      }
    },
    build: { outDir, emptyOutDir: true, target: 'es2022', reportCompressedSize: false }
  });
  fs.rmSync(src, { recursive: true, force: true });
}

function serve(dir) {
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
  const server = http.createServer((req, res) => {
    const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = path.join(dir, rel === '/' ? 'index.html' : rel);
    if (!file.startsWith(dir) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': types[path.extname(file)] ?? 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Processor time of this run's renderer processes (utime + stime, in clock ticks of 10 ms):
// unlike the elapsed time, it hardly moves with what else runs on the machine.
function renderers() {
  const found = [];
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      if (fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('--type=renderer')) found.push(pid);
    } catch {
      /* gone */
    }
  }
  return found;
}
function cpuTicks(pids) {
  let ticks = 0;
  for (const pid of pids) {
    try {
      const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
      ticks += Number(f[11]) + Number(f[12]);
    } catch {
      /* gone */
    }
  }
  return ticks;
}

const out = fs.mkdtempSync(path.join(os.tmpdir(), 'juv-bench-ui-'));
await bundle(out);
const server = await serve(out);
const othersRenderers = new Set(renderers());
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run']
});
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  await page.waitForFunction(() => 'bench' in window || '__bench' in window);
  const ours = renderers().filter((pid) => !othersRenderers.has(pid));
  const render = [];
  const live = [];
  const script = [];
  let liveTicks = 0;
  for (let i = 0; i < RUNS; i++) {
    render.push(await page.evaluate((n) => window.__bench.renderRoom(n), MESSAGES));
    const before = cpuTicks(ours);
    live.push(await page.evaluate((n) => window.__bench.applyLive(n), LIVE));
    liveTicks += cpuTicks(ours) - before;
    script.push(await page.evaluate((n) => window.__bench.applyLiveScriptOnly(n), LIVE));
  }
  const drawn = await page.evaluate(() => window.__bench.renderedMessages());
  // The speaking ring: the engine's flag delivered as the host delivers it, to the frame
  // that shows the ring (the host's own hop to the page, about half a millisecond, is not in it).
  const ring = [];
  for (let i = 0; i < 40; i++) ring.push(await page.evaluate((on) => window.__bench.speakingRing(on), i % 2 === 0));
  console.log(`ui_render_room_5000_messages_median: ${median(render).toFixed(1)} ms`);
  console.log(`ui_apply_100_live_messages_median: ${median(live).toFixed(1)} ms`);
  console.log(`ui_apply_live_message_median_each: ${(median(live) / LIVE).toFixed(2)} ms`);
  console.log(`ui_apply_live_message_cpu_each: ${((liveTicks * 10) / (RUNS * LIVE)).toFixed(2)} ms`);
  console.log(`ui_apply_100_live_messages_script_only_median: ${median(script).toFixed(1)} ms`);
  console.log(`ui_room_messages_in_dom: ${drawn} elements`);
  console.log(`voice_speaking_indicator_delay_ms: ${median(ring).toFixed(1)} ms`);
} finally {
  await browser.close();
  server.close();
  fs.rmSync(out, { recursive: true, force: true });
}

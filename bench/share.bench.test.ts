// Screen sharing between two real desktop hosts (build/juv) on loopback, each on its own X
// display, through the local backend's voice server; A shares its screen at 720p30 and B
// watches it:
//   share_glass_to_glass_ms (median), _p95  from a change on A's screen (a 320 x 240 box filled
//                                         with a new colour, timed once the X server drew it)
//                                         to that colour in the pixels of A's share in B's page
//                                         (read back from B's canvas as it is drawn)
//   share_viewer_cpu_percent              CPU of B's host and its web processes while watching a
//                                         picture that changes 60 times a second (% of one core)
//   share_viewer_idle_cpu_percent         the same processes in the call with nothing shared
// JUV_BENCH_SHARE_CHANGES sets the number of changes timed (default 30), JUV_BENCH_SHARE_SECONDS
// the length of the CPU measurements (default 10). To see where the viewer's CPU goes:
// JUV_BENCH_SHARE_DETAIL=1 prints each process's share, the tile's canvas size and the pictures
// drawn a second; JUV_BENCH_SHARE_EXPERIMENT=nodecode, nodraw or noshow leaves out decoding,
// drawing, or showing the canvases.
import { spawn, type ChildProcess } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { hostBinary } from '../tests/e2e/support/host';
import { closeTwoUserCall, openTwoUserCall, type CallUser, type TwoUserCall } from '../tests/e2e/support/call';
import { figure } from './figures';

const WAIT = 60_000;
const CHANGES = Number(process.env.JUV_BENCH_SHARE_CHANGES ?? 30);
const SECONDS = Number(process.env.JUV_BENCH_SHARE_SECONDS ?? 10);
const patternBinary = path.join(path.dirname(hostBinary), 'tests/screen_pattern');

let call: TwoUserCall | undefined;
let a: CallUser;
let b: CallUser;
let pattern: ChildProcess | null = null;

const percentile = (xs: number[], p: number) => {
  const s = [...xs].sort((x, y) => x - y);
  return s[Math.min(s.length - 1, Math.ceil(p * s.length) - 1)];
};

// The host processes of one user (found by the home directory in their environment) and all
// their descendants (the web processes).
function userPids(u: CallUser): number[] {
  const roots: number[] = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const cmd = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8');
      if (!cmd.startsWith(hostBinary)) continue;
      if (fs.readFileSync(`/proc/${entry}/environ`, 'utf8').includes(u.home.dir)) roots.push(Number(entry));
    } catch {
      /* gone meanwhile */
    }
  }
  const all = [...roots];
  for (let i = 0; i < all.length; i++) {
    for (const t of fs.existsSync(`/proc/${all[i]}/task`) ? fs.readdirSync(`/proc/${all[i]}/task`) : []) {
      try {
        const kids = fs.readFileSync(`/proc/${all[i]}/task/${t}/children`, 'utf8').trim();
        if (kids) all.push(...kids.split(/\s+/).map(Number));
      } catch {
        /* gone */
      }
    }
  }
  return [...new Set(all)];
}

function cpuTicks(pids: number[]): number {
  let sum = 0;
  for (const p of pids) {
    try {
      const fields = fs.readFileSync(`/proc/${p}/stat`, 'utf8').split(') ')[1].split(' ');
      sum += Number(fields[11]) + Number(fields[12]); // utime, stime
    } catch {
      /* gone */
    }
  }
  return sum;
}

async function cpuPercent(u: CallUser, seconds: number): Promise<number> {
  const pids = userPids(u);
  const before = cpuTicks(pids);
  const each = pids.map((p) => cpuTicks([p]));
  const t0 = Date.now();
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const ticks = cpuTicks(pids) - before;
  if (process.env.JUV_BENCH_SHARE_DETAIL)
    pids.forEach((p, i) => {
      let name = '?';
      try {
        name = fs.readFileSync(`/proc/${p}/comm`, 'utf8').trim();
      } catch {
        /* gone */
      }
      console.error(`share.bench: ${p} ${name}: ${cpuTicks([p]) - each[i]} ticks`);
    });
  return (ticks / 100 / ((Date.now() - t0) / 1000)) * 100; // 100 ticks a second on Linux
}

function startPattern(args: string[]): { proc: ChildProcess; lines: AsyncIterableIterator<string> } {
  const proc = spawn(patternBinary, args, { env: { ...process.env, ...a.desk.env }, stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: proc.stdout! })[Symbol.asyncIterator]();
  return { proc, lines };
}

beforeAll(async () => {
  call = await openTwoUserCall('bench', WAIT);
  ({ a, b } = call);
}, 300_000);

afterAll(async () => {
  pattern?.kill('SIGTERM');
  await closeTwoUserCall(call);
});

it('screen sharing figures', async () => {
  await new Promise((r) => setTimeout(r, 3000));
  figure('share_viewer_idle_cpu_percent', await cpuPercent(b, SECONDS), '%');

  // Glass to glass: A's screen black with a box that changes colour on request.
  const marker = startPattern(['--marker']);
  pattern = marker.proc;
  expect((await marker.lines.next()).value).toBe('ready');
  await a.host.invoke('start_share', { sourceId: 'screen', resolution: '720p', fps: 30 });
  const canvas = '[data-testid="share-grid"] canvas';
  await b.host.waitFor(`const c = document.querySelector('${canvas}'); return c && c.width > 0`, WAIT);
  // B's page notes when a drawn picture first has the box's colour (its middle, at 160, 120
  // of A's 1280 x 1024 screen).
  await b.host.driver.executeScript(`
    window.__seen = {};
    const draw = (window.__drawImage = CanvasRenderingContext2D.prototype.drawImage);
    CanvasRenderingContext2D.prototype.drawImage = function (...args) {
      const r = draw.apply(this, args);
      const c = this.canvas;
      if (c.closest('[data-testid^="share-"]')) {
        const [red, green, blue] = this.getImageData(Math.floor(c.width * 160 / 1280), Math.floor(c.height * 120 / 1024), 1, 1).data;
        const key = [red, green, blue].map((v) => (v > 128 ? 'f' : '0')).join('');
        if (!(key in window.__seen)) window.__seen[key] = Date.now();
      }
      return r;
    };`);
  const colours = ['ff0000', '00ff00', '0000ff', 'ffff00', 'ff00ff', '00ffff'];
  const keyOf = (hex: string) => [0, 2, 4].map((i) => (parseInt(hex.slice(i, i + 2), 16) > 128 ? 'f' : '0')).join('');
  const latencies: number[] = [];
  for (let i = 0; i < CHANGES; i++) {
    const colour = colours[i % colours.length];
    await b.host.driver.executeScript(`delete window.__seen[arguments[0]]`, keyOf(colour));
    marker.proc.stdin!.write(colour + '\n');
    const drawnAt = Number((await marker.lines.next()).value);
    const seenAt = await b.host.waitFor(`return window.__seen[arguments[0]]`, 10_000, keyOf(colour)).catch(() => null);
    if (typeof seenAt === 'number') latencies.push(seenAt - drawnAt);
    await new Promise((r) => setTimeout(r, 250 + Math.random() * 100));
  }
  console.error(`share.bench: ${latencies.length} of ${CHANGES} changes seen; ${latencies.map((l) => l.toFixed(0)).join(' ')}`);
  figure('share_glass_to_glass_ms', percentile(latencies, 0.5), 'ms');
  figure('share_glass_to_glass_ms_p95', percentile(latencies, 0.95), 'ms');
  marker.proc.kill('SIGTERM');
  // Reading pixels back costs the page far more than drawing them: not while measuring CPU.
  await b.host.driver.executeScript(`CanvasRenderingContext2D.prototype.drawImage = window.__drawImage;`);

  // The viewer's CPU while a moving picture is shared.
  const exp = process.env.JUV_BENCH_SHARE_EXPERIMENT;
  if (exp === 'nodraw') await b.host.driver.executeScript(`CanvasRenderingContext2D.prototype.drawImage = function () {};`);
  if (exp === 'nodecode') await b.host.driver.executeScript(`VideoDecoder.prototype.decode = function () {};`);
  if (exp === 'noshow') await b.host.driver.executeScript(`const s = document.createElement('style'); s.textContent = 'canvas { visibility: hidden }'; document.head.append(s);`);
  const moving = startPattern([]);
  pattern = moving.proc;
  expect((await moving.lines.next()).value).toBe('ready');
  await new Promise((r) => setTimeout(r, 3000));
  if (process.env.JUV_BENCH_SHARE_DETAIL) {
    // Frames drawn while measuring: a loaded machine draws fewer, and so costs less.
    await b.host.driver.executeScript(`
      window.__drawn = 0;
      const draw = CanvasRenderingContext2D.prototype.drawImage;
      CanvasRenderingContext2D.prototype.drawImage = function (...args) {
        window.__drawn++;
        return draw.apply(this, args);
      };`);
    const size = await b.host.driver.executeScript(
      `const c = document.querySelector('${canvas}'); return [c.width, c.height, c.clientWidth, c.clientHeight, document.querySelectorAll('canvas').length].join(' ')`
    );
    console.error(`share.bench: canvas (width, height; its box's; canvases on the page) ${size}`);
  }
  const started = Date.now();
  figure('share_viewer_cpu_percent', await cpuPercent(b, SECONDS), '%');
  if (process.env.JUV_BENCH_SHARE_DETAIL) {
    const drawn = Number(await b.host.driver.executeScript(`return window.__drawn`));
    console.error(`share.bench: ${((drawn * 1000) / (Date.now() - started)).toFixed(1)} pictures drawn a second`);
  }
  await a.host.invoke('stop_share');
}, 600_000);

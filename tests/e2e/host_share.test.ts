// Screen sharing between two real desktop hosts (build/juv) in a voice call through the local
// backend's voice server, each host on its own X display. A presses "Share screen", picks the
// entire screen in the picker; A's display shows a known moving picture (four coloured bars and
// a white square moving right, tests/e2e/support/screen_pattern.cpp). B's stage shows A's share
// in its grid, B focuses it, and in both layouts B's tile, read from B's own screen, shows the
// bars in their colours and order and the square in the band below them, moving. A stops
// sharing and the share leaves B's stage. A sees the own share on the stage while it runs. Set
// JUV_SCREENSHOTS_DIR to keep screenshots of the picker, the grid and the focused share (those
// in docs/screens/ came from here); JUV_E2E_WAIT_MS stretches every wait.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { hostBinary } from './support/host';
import { closeTwoUserCall, openTwoUserCall, pageText, type CallUser, type TwoUserCall } from './support/call';

const WAIT = Number(process.env.JUV_E2E_WAIT_MS ?? 60_000);
const shotsDir = process.env.JUV_SCREENSHOTS_DIR;
const shot = (u: CallUser, name: string) => (shotsDir ? u.host.screenshot(path.join(shotsDir, name)) : Promise.resolve());
const patternBinary = path.join(path.dirname(hostBinary), 'tests/screen_pattern');

let call: TwoUserCall | undefined;
let a: CallUser;
let b: CallUser;
let pattern: ChildProcess | null = null;

// ---- reading B's screen ----

interface Shot {
  width: number;
  height: number;
  rgb: Buffer;
}

// B's screen (its X display, as the user sees it) in the area of one element of its page.
async function shootElement(u: CallUser, selector: string): Promise<Shot> {
  const file = path.join(os.tmpdir(), `juv-share-${process.pid}.png`);
  await u.host.screenshot(file);
  const r = await u.host.driver.executeScript<{ x: number; y: number; w: number; h: number; cw: number; ch: number }>(
    `const el = document.querySelector(arguments[0]);
     const b = el.getBoundingClientRect();
     return { x: b.left, y: b.top, w: b.width, h: b.height, cw: el.width, ch: el.height };`,
    selector
  );
  // The canvas keeps the picture's aspect ratio inside its box (object-fit: contain).
  const scale = Math.min(r.w / r.cw, r.h / r.ch);
  const w = Math.floor(r.cw * scale), h = Math.floor(r.ch * scale);
  const x = Math.round(r.x + (r.w - w) / 2), y = Math.round(r.y + (r.h - h) / 2);
  const rgb = execFileSync('convert', [file, '-crop', `${w}x${h}+${x}+${y}`, '+repage', '-depth', '8', 'rgb:-'], {
    maxBuffer: 64 << 20
  });
  fs.rmSync(file, { force: true });
  return { width: w, height: h, rgb };
}

function at(s: Shot, fx: number, fy: number): [number, number, number] {
  const x = Math.min(s.width - 1, Math.floor(fx * s.width)), y = Math.min(s.height - 1, Math.floor(fy * s.height));
  const i = (y * s.width + x) * 3;
  return [s.rgb[i], s.rgb[i + 1], s.rgb[i + 2]];
}

const close = (got: number[], want: number[]) => got.every((v, i) => Math.abs(v - want[i]) <= 60);

// The white square in the band under the bars: where its middle is, as a fraction of the
// width, and how wide it is; null when there is none.
function square(s: Shot): { middle: number; width: number } | null {
  let first = -1, last = -1;
  for (let i = 0; i < 400; i++) {
    const [r, g, bl] = at(s, i / 400, 0.8);
    if (r > 180 && g > 180 && bl > 180) {
      if (first < 0) first = i;
      last = i;
    }
  }
  return first < 0 ? null : { middle: (first + last + 1) / 800, width: (last - first + 1) / 400 };
}

// The picture matches the pattern: the bars in order and colour, black under them, the square.
function expectPattern(s: Shot, what: string) {
  const bars: Array<[number, number, number]> = [[255, 0, 0], [0, 255, 0], [0, 0, 255], [255, 255, 0]];
  bars.forEach((want, i) => {
    const got = at(s, (i + 0.5) / 4, 0.3);
    expect(close(got, want), `${what}: bar ${i} is ${got}, not ${want}`).toBe(true);
  });
  const sq = square(s);
  expect(sq, `${what}: no white square in the band`).not.toBeNull();
  // 200 of 1280 pixels wide: about 0.16 of the picture.
  expect(Math.abs(sq!.width - 200 / 1280), `${what}: the square is ${sq!.width} wide`).toBeLessThan(0.05);
  const away = at(s, sq!.middle > 0.5 ? 0.05 : 0.95, 0.8);
  expect(close(away, [0, 0, 0]), `${what}: the band beside the square is ${away}, not black`).toBe(true);
}

async function expectMovingPattern(u: CallUser, selector: string, what: string) {
  // Until the picture has arrived (the first frames may still be decoding), then twice apart.
  let first: Shot | null = null;
  const end = Date.now() + WAIT;
  for (;;) {
    first = await shootElement(u, selector);
    if (close(at(first, 0.125, 0.3), [255, 0, 0]) && square(first)) break;
    if (Date.now() > end) break;
    await new Promise((r) => setTimeout(r, 500));
  }
  expectPattern(first!, what);
  await new Promise((r) => setTimeout(r, 700));
  const second = await shootElement(u, selector);
  expectPattern(second, what);
  expect(square(second)!.middle, `${what}: the square does not move`).not.toBeCloseTo(square(first!)!.middle, 2);
}

beforeAll(async () => {
  call = await openTwoUserCall('share', WAIT);
  ({ a, b } = call);
}, 300_000);

afterAll(async () => {
  pattern?.kill('SIGTERM');
  await closeTwoUserCall(call);
});

describe('screen sharing between two desktop hosts', () => {
  it("A picks the entire screen and B sees A's moving picture in the grid, then focused", async () => {
    // A's picker lists the screen (with a preview of it) and A's own window.
    await a.host.click('button[title="Share screen"]');
    await a.host.waitFor(`return !!document.querySelector('[data-testid="share-picker"] img')`, WAIT);
    await a.host.waitFor(
      `return [...document.querySelectorAll('[data-testid="share-picker"] .name')].map((e) => e.textContent).includes('Entire screen')`,
      WAIT
    );
    await shot(a, 'e2e-share-picker.png');

    // Now A's screen shows the pattern (above A's window); A shares it.
    pattern = spawn(patternBinary, [], { env: { ...process.env, ...a.desk.env }, stdio: ['ignore', 'pipe', 'inherit'] });
    await new Promise<void>((resolve) => pattern!.stdout!.once('data', () => resolve()));
    await a.host.click('[data-testid="share-picker"] .source', 'Entire screen');
    await a.host.click('[data-testid="share-picker"] button', 'Share');
    await a.host.waitFor(`return !!document.querySelector('[data-testid="share-indicator"]')`, WAIT);
    await a.host.waitFor(`return !!document.querySelector('button[title="Stop screen share"]')`, WAIT);
    // The call's status panel says so too, wherever A goes in the app.
    await a.host.waitFor(pageText('Sharing your screen'), WAIT);
    // A sees the own share on the stage too (drawn from A's own frames).
    await a.host.waitFor(`const c = document.querySelector('[data-testid="share-grid"] canvas'); return c && c.width > 0`, WAIT);

    // B's stage: A's share in the grid, with A's name.
    const cell = '[data-testid="share-grid"] canvas';
    await b.host.waitFor(`const c = document.querySelector('${cell}'); return c && c.width > 0`, WAIT);
    expect(await b.host.text()).toContain(a.name);
    await expectMovingPattern(b, cell, 'grid');
    await shot(b, 'e2e-share-grid.png');

    // B focuses it.
    await b.host.click('[data-testid="share-grid"] button.show');
    const primary = '[data-testid="share-focused"] .primary canvas';
    await b.host.waitFor(`const c = document.querySelector('${primary}'); return c && c.width > 0`, WAIT);
    await expectMovingPattern(b, primary, 'focused');
    await shot(b, 'e2e-share-focus.png');
  }, 240_000);

  it("A stops sharing and the share leaves B's stage", async () => {
    await a.host.click('[data-testid="share-indicator"] button', 'Stop sharing');
    await a.host.waitFor(`return !document.querySelector('[data-testid="share-indicator"]')`, WAIT);
    await a.host.waitFor(`return !document.body.innerText.includes('Sharing your screen')`, WAIT);
    await b.host.waitFor(
      `return !document.querySelector('[data-testid="share-focused"], [data-testid="share-grid"]') && !!document.querySelector('[data-testid="participant"]')`,
      WAIT
    );
    expect(await b.host.invoke('get_voice_state')).toMatchObject({ connected: true });
  }, 120_000);
});

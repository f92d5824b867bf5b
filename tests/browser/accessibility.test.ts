// Accessibility of the built interface in a real browser against the real local backend:
// - axe-core on every main screen and dialog: no critical and no serious findings (the moderate
//   ones are counted and printed);
// - a keyboard-only journey from sign-in to messages, an emoji, every dialog, the members
//   drawer, removing a friend, voice and settings, with the focus never left on the page body;
// - the room, a conversation and settings at the smallest window (600×500) and at 900×700 with
//   200 % zoom: nothing wider than the window and a composer of 240 px or more.
// Set JUV_SCREENSHOTS_DIR to keep pictures of the small and zoomed layouts.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import {
  emitHostEvent,
  hostCalls,
  launchChromium,
  navigateInApp,
  openAppPage,
  signInOnPage,
  signInThroughPage,
  startStaticServer,
  type StaticServer
} from './support';
import { startBackend, type Backend } from '../support/backend';
import { authorizeCallback, restApi, signInSession } from '../support/api';

const AVA = '00000000-0000-4000-8000-000000000001';
const BEN = '00000000-0000-4000-8000-000000000002';
const AXE = path.resolve(import.meta.dirname, '../../node_modules/axe-core/axe.min.js');
const shotsDir = process.env.JUV_SCREENSHOTS_DIR;
const seg = encodeURIComponent;

let backend: Backend;
let web: StaticServer;
let browser: Browser;
const api = restApi(() => backend.url);

interface AxeFinding {
  id: string;
  impact: string | null;
  help: string;
  nodes: { target: string[] }[];
}

// Findings by screen; the moderate ones are printed once all have run.
const moderate: string[] = [];
let screensChecked = 0;

async function axe(page: Page, screen: string) {
  // Let slides and fades end: colours are measured as drawn.
  await page.evaluate(async () => {
    await document.fonts.ready;
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  });
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ path: AXE });
  const violations = await page.evaluate(async () => {
    const w = window as unknown as { axe: { run(ctx: Document, o: object): Promise<{ violations: unknown[] }> } };
    return (await w.axe.run(document, { resultTypes: ['violations'] })).violations;
  });
  const found = violations as AxeFinding[];
  screensChecked += 1;
  for (const v of found.filter((f) => f.impact === 'moderate')) moderate.push(`${screen}: ${v.id} (${v.nodes.length})`);
  const grave = found
    .filter((f) => f.impact === 'critical' || f.impact === 'serious')
    .map((f) => `${f.impact} ${f.id}: ${f.help} at ${f.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  expect(grave, screen).toEqual([]);
}

const DEVICES = {
  inputs: [{ name: 'Built-in Microphone', is_default: true }],
  outputs: [{ name: 'Built-in Speakers', is_default: true }]
};

function newPage(viewport = { width: 1280, height: 800 }, deviceScaleFactor = 1) {
  return openAppPage(browser, backend, { viewport, deviceScaleFactor, reducedMotion: 'reduce', host: DEVICES });
}

const signIn = (page: Page, userId: string) => signInOnPage(page, backend, web.url, userId);

let owls: { id: string; rooms: { id: string; name: string }[] };
let general = '';
let avaToken = '';

beforeAll(async () => {
  backend = await startBackend({ seed: true });
  web = await startStaticServer(process.env.JUV_UI_BUILD_DIR || undefined);
  browser = await launchChromium();
  avaToken = (await signInSession(backend.url, backend.anonKey, { user_id: AVA })).access_token;
  const mine = await api<{ id: string; name: string }[]>(avaToken, 'GET', '/servers/me');
  owls = await api(avaToken, 'GET', `/servers/${seg(mine.find((s) => s.name === 'Night Owls')!.id)}`);
  general = owls.rooms.find((r) => r.name === 'general')!.id;
});

afterAll(async () => {
  if (screensChecked > 0) {
    console.log(`axe: ${moderate.length} moderate findings over ${screensChecked} screens${moderate.length ? ':\n  ' + moderate.join('\n  ') : ''}`);
  }
  await browser?.close();
  await web?.close();
  await backend?.stop();
});

describe('axe on every screen and dialog', () => {
  it('sign-in, set-up and waitlist', async () => {
    const { context, page } = await newPage();
    await page.goto(web.url + '/');
    await page.getByRole('button', { name: 'Continue with Discord' }).waitFor();
    await axe(page, 'sign-in');
    await signInThroughPage(page, { name: 'Axe Newcomer' });
    await page.getByRole('heading', { name: 'Set up your account' }).waitFor();
    await axe(page, 'set-up');
    await page.getByPlaceholder('your_username').fill('axe_newcomer');
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByRole('heading', { name: "You're on the waitlist" }).waitFor();
    await axe(page, 'waitlist');
    await context.close();
  });

  it('the signed-in screens, their dialogs and the voice stage', async () => {
    const { context, page } = await newPage();
    await signIn(page, AVA);
    const log = page.getByRole('log', { name: 'Room messages' });
    await log.getByText('saw that').waitFor();
    await axe(page, 'room');

    const field = page.getByRole('combobox', { name: /^Message/ });
    await field.fill('checking :f');
    await page.getByRole('listbox', { name: 'Emoji suggestions' }).waitFor();
    await axe(page, 'room with emoji suggestions');
    await field.fill('a line of mine');
    await field.press('Enter');
    const mine = log.locator('article', { hasText: 'a line of mine' });
    await mine.waitFor();
    await mine.hover();
    await mine.getByRole('button', { name: 'Message options' }).click();
    await page.getByRole('menu').waitFor();
    await axe(page, 'room with message menu');
    await page.getByRole('menuitem', { name: 'Delete message' }).click();
    await page.getByRole('dialog', { name: 'Delete this message?' }).waitFor();
    await axe(page, 'delete message dialog');
    await page.keyboard.press('Escape');

    await page.getByRole('button', { name: /^\d+ members$/ }).click();
    await page.getByRole('dialog', { name: /^Members/ }).waitFor();
    await axe(page, 'members drawer');
    await page.keyboard.press('Escape');

    const dialogs: [string, string, string[]][] = [
      ['Invite', 'Invite People', ['Friends']],
      ['Server Settings', 'Server Settings', ['Members', 'Danger']],
      ['Create Room', 'Create Room', []],
      ['Create Server', 'Create server or join with code', []]
    ];
    for (const [button, title, tabs] of dialogs) {
      await page.getByRole('button', { name: button, exact: true }).click();
      const dialog = page.getByRole('dialog', { name: title });
      await dialog.waitFor();
      await axe(page, `${title} dialog`);
      for (const tab of tabs) {
        await dialog.getByRole('tab', { name: tab }).click();
        await axe(page, `${title} dialog, ${tab} tab`);
      }
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
    }

    await page.getByTestId('server-rail').getByRole('button', { name: 'Ava' }).click();
    await page.getByTestId('profile-popover').waitFor();
    await axe(page, 'profile popover');
    await page.keyboard.press('Escape');

    await navigateInApp(page, '/friends');
    for (const tab of ['Online', 'All', 'Pending', 'Blocked']) {
      await page.getByRole('tab', { name: new RegExp(`^${tab}`) }).click();
      await axe(page, `friends, ${tab} tab`);
    }
    await page.getByRole('tab', { name: /^All/ }).click();
    await page.getByRole('button', { name: /^More options for/ }).first().click();
    await page.getByRole('menuitem', { name: 'Block' }).click();
    await page.getByRole('dialog', { name: 'Block user?' }).waitFor();
    await axe(page, 'block dialog');
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: 'Add Friend' }).click();
    await axe(page, 'friends with the add form');

    await navigateInApp(page, '/dms');
    await page.locator('button.row').first().waitFor();
    await axe(page, 'conversations');
    await page.getByRole('button', { name: 'New message' }).first().click();
    await page.getByRole('dialog', { name: 'New message' }).waitFor();
    await axe(page, 'new message dialog');
    await page.keyboard.press('Escape');
    await page.locator('button.row').first().click();
    await page.getByRole('log', { name: 'Direct messages' }).getByText('ping me').waitFor();
    await axe(page, 'conversation');

    await navigateInApp(page, '/settings');
    await page.getByText('Built-in Microphone').first().waitFor({ state: 'attached' });
    await axe(page, 'settings');

    await navigateInApp(page, `/servers/${seg(owls.id)}/${seg(general)}`);
    await page.getByRole('button', { name: 'Join Voice' }).click();
    await page.getByTestId('participant').first().waitFor();
    await axe(page, 'voice stage');
    await page.getByRole('toolbar', { name: 'Voice controls' }).getByRole('button', { name: 'Leave voice' }).click();
    await page.getByRole('button', { name: 'Join Voice' }).waitFor();
    await context.close();
  });
});

// ---- keyboard only ------------------------------------------------------------------------

// What has the focus: its tag, role and accessible name as far as the page can tell.
function focused(page: Page) {
  return page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    if (!el || el === document.body) return { body: true, tag: '', name: '', role: '', html: '' };
    const name = (el.getAttribute('aria-label') || el.getAttribute('title') || el.textContent || '').trim();
    return { body: false, tag: el.tagName, name, role: el.getAttribute('role') ?? '', html: el.outerHTML.slice(0, 120) };
  });
}

// After every step the focus is somewhere on the screen, never on the page body.
async function expectFocusKept(page: Page, step: string) {
  await expect.poll(async () => (await focused(page)).body, { message: `focus on the body after: ${step}` }).toBe(false);
}

// Presses Tab (or Shift+Tab) until the focused element's name matches, at most `limit` times.
async function tabTo(page: Page, name: RegExp, { back = false, limit = 80 } = {}) {
  for (let i = 0; i < limit; i++) {
    const now = await focused(page);
    if (!now.body && name.test(now.name)) return;
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
  }
  throw new Error(`Tab never reached ${name} (last: ${JSON.stringify(await focused(page))})`);
}

describe('keyboard only', () => {
  let context: BrowserContext;
  let page: Page;

  beforeAll(async () => {
    ({ context, page } = await newPage());
  });
  afterAll(async () => {
    await context?.close();
  });

  it('signs in and sends a message with an emoji from the composer it lands in', async () => {
    await page.goto(web.url + '/');
    await page.getByRole('button', { name: 'Continue with Discord' }).waitFor();
    await tabTo(page, /^Continue with Discord$/);
    await page.keyboard.press('Enter');
    await expect.poll(async () => (await hostCalls(page, 'plugin:opener|open_url')).length).toBe(1);
    // The browser hands the sign-in back through the deep link.
    const [opened] = await hostCalls(page, 'plugin:opener|open_url');
    const callback = await authorizeCallback(String((opened.args as { url: string }).url), { user_id: BEN });
    await emitHostEvent(page, 'deep-link://new-url', [callback]);
    await page.waitForURL(/\/servers\/[^/]+\/[^/]+$/);
    // The room opens with the focus in its composer.
    await expect.poll(async () => (await focused(page)).role).toBe('combobox');
    await page.keyboard.type('keyboard says hi :fi');
    await page.getByRole('listbox', { name: 'Emoji suggestions' }).waitFor();
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Enter');
    await page.getByRole('log', { name: 'Room messages' }).locator('article', { hasText: 'keyboard says hi' }).waitFor();
    await expectFocusKept(page, 'sending');
    expect((await focused(page)).role).toBe('combobox');
  });

  it('skips to the composer from the top of the page', async () => {
    await page.keyboard.press('Shift+Tab');
    await tabTo(page, /^Skip to the composer$/, { back: true });
    await page.keyboard.press('Enter');
    expect((await focused(page)).role).toBe('combobox');
  });

  it('opens and closes each dialog and the members drawer, the focus going back to its button', async () => {
    for (const [button, title] of [
      [/^Invite$/, 'Invite People'],
      [/^Server Settings$/, 'Server Settings'],
      [/^Create Room$/, 'Create Room'],
      [/^Create Server$/, 'Create server or join with code'],
      [/^\d+ members$/, /^Members/]
    ] as const) {
      await tabTo(page, button);
      await page.keyboard.press('Enter');
      const dialog = page.getByRole('dialog', { name: title });
      await dialog.waitFor();
      await expect.poll(() => dialog.evaluate((d) => d.contains(document.activeElement))).toBe(true);
      if (title === 'Invite People') {
        await tabTo(page, /^Invite Code$/);
        await page.keyboard.press('ArrowRight');
        await dialog.getByRole('tab', { name: 'Friends', selected: true }).waitFor();
      }
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      await expectFocusKept(page, `closing ${title}`);
      expect((await focused(page)).name).toMatch(button);
    }
  });

  it('deletes its own message from the message menu and lands back in the composer', async () => {
    const mine = page.getByRole('log', { name: 'Room messages' }).locator('article', { hasText: 'keyboard says hi' });
    await tabTo(page, /^Message options$/, { back: true });
    const owner = await page.evaluate(() => document.activeElement?.closest('article')?.textContent ?? '');
    expect(owner).toContain('keyboard says hi');
    await page.keyboard.press('Enter');
    await page.keyboard.press('End');
    expect((await focused(page)).name).toBe('Delete message');
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: 'Delete this message?' });
    await dialog.waitFor();
    await tabTo(page, /^Delete message$/);
    await page.keyboard.press('Enter');
    await mine.waitFor({ state: 'detached' });
    await expectFocusKept(page, 'deleting a message');
    expect((await focused(page)).role).toBe('combobox');
  });

  it('joins and leaves voice with the focus on the voice controls and then back on Join Voice', async () => {
    await tabTo(page, /^Join Voice$/);
    await page.keyboard.press('Enter');
    await page.getByRole('toolbar', { name: 'Voice controls' }).waitFor();
    await expect.poll(async () => (await focused(page)).name).toBe('Mute');
    await page.keyboard.press('Enter');
    await page.getByRole('toolbar', { name: 'Voice controls' }).getByRole('button', { name: 'Mute', pressed: true }).waitFor();
    // The stage covers nothing: the dock's next control is the next Tab stop, and the rest of
    // the app stays reachable (the call goes on elsewhere).
    await page.keyboard.press('Tab');
    await expect.poll(async () => (await focused(page)).name).toBe('Deafen');
    await page.getByTestId('voice-panel').waitFor();
    await tabTo(page, /^Leave voice$/);
    await page.keyboard.press('Enter');
    await page.getByRole('toolbar', { name: 'Voice controls' }).waitFor({ state: 'detached' });
    await expect.poll(async () => (await focused(page)).name).toBe('Join Voice');
  });

  it('removes a friend from the friends list', async () => {
    await tabTo(page, /^Friends/);
    await page.keyboard.press('Enter');
    await page.waitForURL('**/friends');
    await expect.poll(async () => (await focused(page)).name).toBe('Friends');
    await tabTo(page, /^Online/);
    await page.keyboard.press('ArrowRight');
    await page.getByRole('tab', { name: /^All/, selected: true }).waitFor();
    await tabTo(page, /^More options for Ava/);
    await page.keyboard.press('Enter');
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: 'Remove friend?' });
    await dialog.waitFor();
    await tabTo(page, /^Remove$/);
    await page.keyboard.press('Enter');
    await dialog.waitFor({ state: 'detached' });
    await expectFocusKept(page, 'removing a friend');
    await page.getByRole('tabpanel').getByText(/^Ava/).waitFor({ state: 'detached' });
  });

  it('opens the new message dialog, then settings from the profile card', async () => {
    await tabTo(page, /^Messages/, { back: true });
    await page.keyboard.press('Enter');
    await page.waitForURL('**/dms');
    await tabTo(page, /^New message$/);
    await page.keyboard.press('Enter');
    await page.getByRole('dialog', { name: 'New message' }).waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    await expectFocusKept(page, 'closing the new message dialog');

    await tabTo(page, /^Ben/);
    await page.keyboard.press('Enter');
    await page.getByTestId('profile-popover').waitFor();
    await tabTo(page, /^Settings$/);
    await page.keyboard.press('Enter');
    await page.waitForURL('**/settings');
    await expect.poll(async () => (await focused(page)).name).toBe('Settings');
    expect(await page.title()).toBe('Settings – Juv');
  });
});

// ---- small windows and zoom ---------------------------------------------------------------

describe('the smallest window and 200 % zoom', () => {
  // 900×700 at 200 %: the page lays out in 450×350 CSS pixels drawn at twice the size.
  const sizes = [
    { name: '600x500', viewport: { width: 600, height: 500 }, scale: 1 },
    { name: '900x700-200pct', viewport: { width: 450, height: 350 }, scale: 2 }
  ];

  for (const size of sizes) {
    it(`keeps the composer at 240 px or more and nothing wider than the window at ${size.name}`, async () => {
      const { context, page } = await newPage(size.viewport, size.scale);
      await signIn(page, AVA);
      const shots: [string, string][] = [];
      const check = async (screen: string, composer: boolean) => {
        const layout = await page.evaluate(() => {
          const field = document.querySelector<HTMLElement>('[data-main-control]');
          const send = [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === 'Send');
          const join = [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === 'Join Voice');
          const box = (el: Element | undefined | null) => el?.getBoundingClientRect().toJSON() as DOMRect | undefined;
          return {
            overflow: document.documentElement.scrollWidth - window.innerWidth,
            field: box(field),
            send: box(send),
            join: box(join),
            log: box(document.querySelector('[role="log"]'))
          };
        });
        expect(layout.overflow, `${screen}: page wider than the window`).toBeLessThanOrEqual(0);
        if (!composer) return;
        expect(layout.field!.width, `${screen}: composer width`).toBeGreaterThanOrEqual(240);
        expect(layout.log!.width, `${screen}: message column`).toBeGreaterThanOrEqual(240);
        if (layout.join) {
          const s = layout.send!;
          const j = layout.join;
          const apart = s.right <= j.left || j.right <= s.left || s.bottom <= j.top || j.bottom <= s.top;
          expect(apart, `${screen}: Send and Join Voice overlap`).toBe(true);
          expect(j.right).toBeLessThanOrEqual(size.viewport.width);
        }
      };
      const keep = async (screen: string) => {
        if (!shotsDir) return;
        await page.evaluate(async () => {
          await document.fonts.ready;
          await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        });
        const file = path.join(shotsDir, `layout-${size.name}-${screen}.png`);
        shots.push([screen, file]);
        await page.mouse.move(0, size.viewport.height - 1);
        await page.screenshot({ path: file, animations: 'disabled', caret: 'hide' });
      };
      if (shotsDir) fs.mkdirSync(shotsDir, { recursive: true });

      await page.getByRole('log', { name: 'Room messages' }).getByText('saw that').waitFor();
      await check('room', true);
      await keep('room');
      // The sidebar opens from its toggle over the page and closes with Escape.
      await page.getByRole('button', { name: 'Rooms', exact: true }).click();
      await page.getByRole('complementary', { name: 'Server' }).getByRole('button', { name: 'general' }).waitFor();
      await keep('room-sidebar');
      await page.keyboard.press('Escape');
      await page.getByRole('complementary', { name: 'Server' }).waitFor({ state: 'hidden' });

      await navigateInApp(page, '/dms');
      await page.locator('button.row').first().click();
      await page.getByRole('log', { name: 'Direct messages' }).getByText('ping me').waitFor();
      await check('conversation', true);
      await keep('conversation');

      await navigateInApp(page, '/settings');
      await page.getByText('Built-in Microphone').first().waitFor({ state: 'attached' });
      await check('settings', false);
      await keep('settings');
      await context.close();
    });
  }
});

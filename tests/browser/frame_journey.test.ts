// The frame in a real browser against the real local backend: sign-in through the callback
// deep link, account set-up, the waitlist and an invite link, creating a server, renaming
// yourself, settings, the connection banner across a backend restart, and suspension.
// Set JUV_SCREENSHOTS_DIR to keep a screenshot of each top-level screen.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import path from 'node:path';
import fs from 'node:fs';
import type { Browser, Page } from 'playwright-core';
import { emitHostEvent, hostCalls, installHost, launchChromium, startStaticServer, type StaticServer } from './support';
import { startRestartableBackend, type RestartableBackend } from './support/frame-backend';
import { authorizeCallback, restApi } from '../support/api';

// A seeded account with access that owns servers.
const DEMO_OWNER = '00000000-0000-4000-8000-000000000001';

const shotsDir = process.env.JUV_SCREENSHOTS_DIR;

let backend: RestartableBackend;
let web: StaticServer;
let browser: Browser;
let page: Page;

async function shot(name: string) {
  if (!shotsDir) return;
  fs.mkdirSync(shotsDir, { recursive: true });
  // Let fonts and two frames settle so the picture shows what a user sees.
  await page.evaluate(async () => {
    await document.fonts.ready;
    await Promise.all(Array.from(document.images, (i) => i.decode().catch(() => {})));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  });
  await page.screenshot({ path: path.join(shotsDir, name) });
}

const api = restApi(() => backend.url);

// The access token of the page's session, as the auth client stored it.
async function pageToken(): Promise<string> {
  return page.evaluate(() => {
    for (let i = 0; i < localStorage.length; i++) {
      const key = localStorage.key(i)!;
      if (key.startsWith('sb-') && key.endsWith('-auth-token')) return JSON.parse(localStorage.getItem(key)!).access_token;
    }
    throw new Error('No stored session');
  });
}

const banner = () => page.getByTestId('connection-banner');

beforeAll(async () => {
  backend = await startRestartableBackend({ seed: true });
  web = await startStaticServer();
  browser = await launchChromium();
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await installHost(
    page,
    {
      inputs: [
        { name: 'USB Microphone', is_default: false },
        { name: 'Built-in Audio Analog Stereo', is_default: true }
      ],
      outputs: [{ name: 'Built-in Audio Analog Stereo', is_default: true }]
    },
    { apiBaseUrl: backend.url, supabaseUrl: backend.url, supabaseAnonKey: backend.anonKey }
  );
});

afterAll(async () => {
  await browser?.close();
  await web?.close();
  await backend?.dispose();
});

describe('frame in the browser', () => {
  it('signs in with the code the authorize page returns through the callback deep link', async () => {
    await page.goto(web.url + '/');
    await expect.poll(() => page.getByRole('button', { name: 'Continue with Discord' }).isVisible()).toBe(true);
    await shot('frame-sign-in.png');

    await page.getByRole('button', { name: 'Continue with Discord' }).click();
    await expect.poll(() => page.getByRole('button', { name: 'Connecting...' }).isVisible()).toBe(true);
    await expect.poll(async () => (await hostCalls(page, 'plugin:opener|open_url')).length).toBe(1);
    const [open] = await hostCalls(page, 'plugin:opener|open_url');
    const authorizeUrl = String(open.args!.url);
    expect(authorizeUrl).toContain('/auth/v1/authorize?provider=discord');

    const callback = await authorizeCallback(authorizeUrl, { name: 'Nova Player' });
    expect(callback).toMatch(/^juv:\/\/auth\/callback\?code=[0-9a-f]{32}$/);
    // A stray URL delivered with it is skipped; the callback signs the user in.
    await emitHostEvent(page, 'deep-link://new-url', ['juv://something/else', callback]);
    await page.getByRole('heading', { name: 'Set up your account' }).waitFor();
  });

  it('sets up the new account and lands on the waitlist', async () => {
    const name = page.getByPlaceholder("How you'll appear");
    const username = page.getByPlaceholder('your_username');
    await expect.poll(() => name.inputValue()).toBe('Nova Player');
    await expect.poll(() => username.inputValue()).toMatch(/^[a-z0-9_-]{5,32}$/);
    await shot('frame-set-up.png');
    await username.fill('Nova_Frame');
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByRole('heading', { name: "You're on the waitlist" }).waitFor();
    const me = await api<{ username: string; displayName: string }>(await pageToken(), 'GET', '/users/me');
    expect(me).toMatchObject({ username: 'nova_frame', displayName: 'Nova Player' });
    await shot('frame-waitlist.png');
  });

  it('joins from the waitlist with a full invite link and reaches the server', async () => {
    const ownerToken = backend.current().tokenFor(DEMO_OWNER);
    const [server] = await api<{ id: string; name: string }[]>(ownerToken, 'GET', '/servers/me');
    const invite = await api<{ code: string }>(ownerToken, 'POST', `/servers/${encodeURIComponent(server.id)}/invites`, {});

    await page.getByPlaceholder('Invite code or link').fill(`  https://juv.example/invite/${invite.code}?src=mail  `);
    await page.getByRole('button', { name: 'Join' }).click();
    // The refreshed profile has access, so the frame replaces the gate; the gate's timer then
    // moves to the joined server.
    // The home route moves on to the server at once, the gate's own move follows 800 ms after
    // the join, and the server page then settles on one of its rooms.
    await page.waitForTimeout(1000);
    await page.waitForURL(new RegExp(`/servers/${encodeURIComponent(server.id)}/[^/]+$`));
    await page.getByTestId('server-rail').waitFor();
    await expect.poll(() => page.getByRole('button', { name: server.name }).count()).toBe(1);
  });

  it('creates a server from the dialog', async () => {
    await page.getByRole('button', { name: 'Create Server' }).click();
    const dialog = page.getByRole('dialog', { name: 'Create server or join with code' });
    await dialog.waitFor();
    await dialog.getByPlaceholder('My Server').fill('  Frame Squad  ');
    await dialog.getByRole('button', { name: 'Create server' }).click();
    await dialog.waitFor({ state: 'detached' });
    await expect.poll(() => page.getByRole('button', { name: 'Frame Squad' }).count()).toBe(1);
    const mine = await api<{ id: string; name: string }[]>(await pageToken(), 'GET', '/servers/me');
    const created = mine.find((s) => s.name === 'Frame Squad')!;
    expect(created).toBeTruthy();
    await page.waitForURL(`**/servers/${encodeURIComponent(created.id)}**`);
    await shot('frame-app.png');
  });

  it('renames the user in the profile popover', async () => {
    const rail = page.getByTestId('server-rail');
    await rail.getByRole('button', { name: 'Nova Player' }).click();
    const popover = page.getByTestId('profile-popover');
    await popover.getByTitle('Click to edit').click();
    const field = popover.getByRole('textbox', { name: 'Display name' });
    await field.fill('  Nova Prime ');
    await field.press('Enter');
    await expect.poll(() => rail.getByRole('button', { name: 'Nova Prime' }).count()).toBe(1);
    const me = await api<{ displayName: string }>(await pageToken(), 'GET', '/users/me');
    expect(me.displayName).toBe('Nova Prime');
    await shot('frame-profile-popover.png');
  });

  it('opens settings from the popover with the default devices', async () => {
    await page.getByTestId('profile-popover').getByRole('button', { name: 'Settings' }).click();
    await page.waitForURL('**/settings');
    await expect.poll(() => page.getByLabel('Input Device').inputValue()).toBe('Built-in Audio Analog Stereo');
    await expect.poll(() => page.getByText('v0.1.1-alpha.1').count()).toBe(1);
    await shot('frame-settings.png');
  });

  it('shows the connection banner while the backend is down and drops it when it returns', async () => {
    await expect.poll(() => banner().count()).toBe(0);
    await backend.stop();
    await banner().waitFor();
    expect(await banner().textContent()).toContain('Connection lost — reconnecting…');
    await shot('frame-connection-banner.png');
    await backend.restart();
    await banner().waitFor({ state: 'detached', timeout: 45_000 });
  });

  it('shows the suspension notice, and the loading screen while the profile is on its way', async () => {
    expect(backend.current().admin('suspend', '--reason', 'Spamming invites', 'nova_frame').status).toBe(0);
    let release: () => void = () => {};
    let held = Promise.resolve();
    const hold = () => (held = new Promise<void>((r) => (release = r)));
    await page.route('**/users/me', async (route) => {
      await held;
      await route.continue();
    });
    // The last session's profile draws the frame at once; the backend's answer then suspends.
    hold();
    await page.reload();
    await page.getByTestId('server-rail').waitFor();
    release();
    await page.getByRole('heading', { name: 'Account suspended' }).waitFor();
    // Without a profile kept from the last session, the loading screen waits for it.
    await page.evaluate(() => localStorage.removeItem('juv:last-session:profile'));
    hold();
    await page.reload();
    await page.getByTestId('screen-loading').waitFor();
    await shot('frame-loading.png');
    release();
    await page.getByRole('heading', { name: 'Account suspended' }).waitFor();
    await page.unroute('**/users/me');
    expect(await page.getByText('Spamming invites').count()).toBe(1);
    await shot('frame-suspended.png');
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.getByRole('button', { name: 'Continue with Discord' }).waitFor();
  });
});

// Journeys through the real desktop host in its real web view, driven by WebKitWebDriver:
// first start → sign-in through the system browser and the juv:// link → account set-up →
// waitlist → join by invite → a room; a second user in Chromium chatting live both ways; a
// direct message raising the unread badge; native voice through the host's real commands;
// a restart that restores the session and the last room; a second launch that leaves one
// process. Set JUV_SCREENSHOTS_DIR to keep a screenshot of each step.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { startBackend, type Backend } from '../support/backend';
import { restApi } from '../support/api';
import { installHost, launchChromium, signInThroughPage, startStaticServer, type StaticServer } from '../browser/support';
import { hostBinary, hostPids, makeHome, root, startHost, type Host, type HostHome } from './support/host';

const AVA = '00000000-0000-4000-8000-000000000001'; // seeded owner of the demo server
const BEN = '00000000-0000-4000-8000-000000000002'; // seeded member, the second user here
const shotsDir = process.env.JUV_SCREENSHOTS_DIR;
const alsaConf = path.join(root, 'tests/e2e/support/alsa-e2e.conf');

let backend: Backend;
let home: HostHome;
let host: Host;
let web: StaticServer;
let browser: Browser;
let ben: Page;
let server: { id: string; name: string };
let room: { id: string; name: string };
let lastRoom: { id: string; name: string };
let novaId: string;

async function shot(name: string) {
  if (shotsDir) await host.screenshot(path.join(shotsDir, name));
}

const api = restApi(() => backend.url);

const pageText = (text: string) => `return document.body && document.body.innerText.includes(${JSON.stringify(text)})`;
const path_ = () => host.driver.executeScript<string>('return location.pathname');
// Opens an address of the interface (a full load of the page, as after a restart).
const nav = (p: string) => host.driver.get('app://localhost' + p);

beforeAll(async () => {
  backend = await startBackend({ seed: true });
  home = makeHome('Nova Player');
  host = await startHost({ backend, home, env: { ALSA_CONFIG_PATH: alsaConf } });
  web = await startStaticServer();
  browser = await launchChromium();
}, 180_000);

afterAll(async () => {
  await host?.quit();
  await browser?.close();
  await web?.close();
  await backend?.stop();
});

describe('Juv in the real host', () => {
  it('signs in through the system browser and the juv:// link, sets up, waits, joins by invite', async () => {
    await host.waitFor(pageText('Continue with Discord'), 60_000);
    await shot('e2e-01-sign-in.png');
    await host.click('button', 'Continue with Discord');
    // The fake browser fills in the provider page and opens juv://auth/callback?code=… with
    // xdg-open; the desktop entry the host registered starts a second juv, which hands the
    // URL to this one over the session bus.
    await host.waitFor(pageText('Set up your account'), 45_000).catch((err) => {
      const log = fs.existsSync(home.browserLog) ? fs.readFileSync(home.browserLog, 'utf8') : '(no browser log)';
      throw new Error(`${err.message}\nbrowser log:\n${log}`);
    });
    await host.waitFor(
      `return document.querySelector('input[placeholder="How you\\'ll appear"]')?.value === 'Nova Player'`
    );
    await shot('e2e-02-set-up.png');
    await host.click('button', 'Continue');
    await host.waitFor(pageText("You're on the waitlist"), 30_000);
    await shot('e2e-03-waitlist.png');

    const avaToken = backend.tokenFor(AVA);
    [server] = await api<{ id: string; name: string }[]>(avaToken, 'GET', '/servers/me');
    const detail = await api<{ rooms: { id: string; name: string }[] }>(
      avaToken,
      'GET',
      `/servers/${encodeURIComponent(server.id)}`
    );
    [room, lastRoom] = detail.rooms;
    const invite = await api<{ code: string }>(avaToken, 'POST', `/servers/${encodeURIComponent(server.id)}/invites`, {});
    await host.type('input[placeholder="Invite code or link"]', `https://juv.example/invite/${invite.code}?from=e2e`);
    await host.click('button', 'Join');
    await host.waitFor(
      `return location.pathname.startsWith(${JSON.stringify(`/servers/${encodeURIComponent(server.id)}`)})`,
      30_000
    );
    novaId = (
      await host.driver.executeScript<string>(`
        for (let i = 0; i < localStorage.length; i++) {
          const k = localStorage.key(i);
          if (k.startsWith('sb-') && k.endsWith('-auth-token')) return JSON.parse(localStorage.getItem(k)).user.id;
        }
        return '';`)
    ).trim();
    expect(novaId).not.toBe('');

    // Open the first room of the server.
    await nav(`/servers/${encodeURIComponent(server.id)}/${encodeURIComponent(room.id)}`);
    await host.waitFor(`return !!document.querySelector('textarea[placeholder="Message..."]')`, 30_000);
    await shot('e2e-04-room.png');
  });

  it('chats live with a second user in Chromium, both ways', async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    ben = await context.newPage();
    await installHost(ben, {}, { apiBaseUrl: backend.url, supabaseUrl: backend.url, supabaseAnonKey: backend.anonKey });
    await ben.goto(web.url + '/');
    await ben.getByRole('button', { name: 'Continue with Discord' }).waitFor();
    await signInThroughPage(ben, { user_id: BEN });
    await ben.getByTestId('server-rail').waitFor();
    await ben.goto(`${web.url}/servers/${encodeURIComponent(server.id)}/${encodeURIComponent(room.id)}`);
    const benComposer = ben.getByPlaceholder('Message...');
    await benComposer.waitFor();

    const fromHost = `Hello from the desktop ${Date.now()}`;
    await host.type('textarea[placeholder="Message..."]', fromHost);
    await host.click('button', 'Send');
    await expect.poll(() => ben.getByText(fromHost).count(), { timeout: 20_000 }).toBe(1);

    const fromBen = `Hi back from the browser ${Date.now()}`;
    await benComposer.fill(fromBen);
    await benComposer.press('Enter');
    await host.waitFor(pageText(fromBen), 20_000);
    await new Promise((r) => setTimeout(r, 500));
    const seen = await host.driver.executeScript<number>(
      `return document.body.innerText.split(arguments[0]).length - 1`,
      fromBen
    );
    expect(seen).toBe(1);
    await shot('e2e-05-chat.png');
  });

  it('raises the unread badge for a direct message until the conversation is opened', async () => {
    const benToken = backend.tokenFor(BEN);
    const conv = await api<{ id: string }>(benToken, 'POST', '/dms', { userId: novaId });
    await api(benToken, 'POST', `/dms/${encodeURIComponent(conv.id)}/messages`, { content: 'psst, got a minute?' });
    const badge = `return [...document.querySelectorAll('[data-testid="server-rail"] *')].some(e => e.children.length === 0 && e.textContent.trim() === '1')`;
    await host.waitFor(badge, 20_000);
    await shot('e2e-06-dm-badge.png');
    await nav(`/dms/${encodeURIComponent(conv.id)}`);
    await host.waitFor(pageText('psst, got a minute?'), 20_000);
    await host.waitFor(`return !(${badge.replace(/^return /, '')})`, 20_000);
  });

  it('joins voice on the native path with the host\'s real commands and leaves again', async () => {
    await nav(`/servers/${encodeURIComponent(server.id)}/${encodeURIComponent(lastRoom.id)}`);
    await host.click('button', 'Join Voice');
    await host.waitFor(`return !!document.querySelector('[title="Leave voice"], [aria-label="Leave voice"]')`, 30_000);
    const state = await host.invoke<{ connected: boolean; muted: boolean; deafened: boolean }>('get_voice_state');
    expect(state).toEqual({ connected: true, muted: false, deafened: false });
    await shot('e2e-07-voice.png');
    await host.click('button[title="Leave voice"], button[aria-label="Leave voice"]');
    await host.waitFor(`return !!document.querySelector('textarea[placeholder="Message..."]')`, 20_000);
    const after = await host.invoke<{ connected: boolean }>('get_voice_state');
    expect(after.connected).toBe(false);
  });

  it('restores the session and reopens the last room after a restart', async () => {
    await host.quit();
    host = await startHost({ backend, home, env: { ALSA_CONFIG_PATH: alsaConf } });
    await host.waitFor(`return !!document.querySelector('[data-testid="server-rail"]')`, 60_000);
    expect(await host.text()).not.toContain('Continue with Discord');
    await host.click(`[data-testid="server-rail"] button[aria-label=${JSON.stringify(server.name)}], [data-testid="server-rail"] button[title=${JSON.stringify(server.name)}]`);
    await host.waitFor(
      `return location.pathname === ${JSON.stringify(`/servers/${encodeURIComponent(server.id)}/${encodeURIComponent(lastRoom.id)}`)}`,
      30_000
    );
    expect(await path_()).toContain(encodeURIComponent(lastRoom.id));
    await shot('e2e-08-restored.png');
  });

  it('hands a second launch over to the running one and leaves one process', async () => {
    const before = hostPids();
    expect(before.length).toBe(1);
    const second = spawn(hostBinary, [], { env: { ...process.env, ...home.env }, stdio: 'ignore' });
    const code = await new Promise<number | null>((resolve) => second.on('exit', resolve));
    expect(code).toBe(0);
    expect(hostPids()).toEqual(before);
  });
});

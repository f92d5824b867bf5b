// Screenshots of the feature screens as the real desktop host draws them (WebKitGTK under
// Xvfb, driven by WebKitWebDriver). Runs only when JUV_SCREENSHOTS_DIR is set and the host is
// built; run it under `xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session --`.
import fs from 'node:fs';
import path from 'node:path';
import { afterAll, beforeAll, describe, it } from 'vitest';
import { startBackend, type Backend } from '../support/backend';
import { restApi } from '../support/api';
import { hostBinary, makeHome, root, startHost, type Host, type HostHome } from '../e2e/support/host';

const BEN = '00000000-0000-4000-8000-000000000002';
const shotsDir = process.env.JUV_SCREENSHOTS_DIR;
const enabled = !!shotsDir && fs.existsSync(hostBinary) && !!process.env.DISPLAY;

let backend: Backend;
let home: HostHome;
let host: Host;

const text = (t: string) => `return !!document.body && document.body.innerText.includes(${JSON.stringify(t)})`;
const nav = (p: string) => host.driver.get('app://localhost' + p);
const shot = (name: string) => host.screenshot(path.join(shotsDir!, name));

const api = restApi(() => backend.url, () => ({ apikey: backend.anonKey }));

describe.skipIf(!enabled)('feature screens in the real host', () => {
  beforeAll(async () => {
    backend = await startBackend({ seed: true });
    home = makeHome('Ben');
    host = await startHost({ backend, home, env: { ALSA_CONFIG_PATH: path.join(root, 'tests/e2e/support/alsa-e2e.conf') } });
  }, 180_000);

  afterAll(async () => {
    await host?.quit();
    await backend?.stop();
  });

  it('draws friends, messages, a room, the server settings and the voice stage', async () => {
    await host.waitFor(text('Continue with Discord'), 60_000);
    // Sign Ben in by storing the session the provider page hands out, as the auth client would.
    const form = new URLSearchParams({ provider: 'discord', redirect_to: 'juv://auth/callback', user_id: BEN });
    const res = await fetch(`${backend.url}/auth/v1/authorize`, { method: 'POST', body: form, redirect: 'manual' });
    const params = new URLSearchParams(new URL(res.headers.get('location')!).hash.slice(1));
    const token = params.get('access_token')!;
    const user = await api(token, 'GET', '/auth/v1/user');
    const stored = {
      access_token: token,
      refresh_token: params.get('refresh_token'),
      expires_in: Number(params.get('expires_in')),
      expires_at: Number(params.get('expires_at')),
      token_type: 'bearer',
      user
    };
    await host.driver.executeScript('localStorage.setItem(arguments[0], arguments[1])', 'sb-127-auth-token', JSON.stringify(stored));
    await nav('/');
    await host.waitFor(`return !!document.querySelector('[data-testid="server-rail"]')`, 30_000);
    await host.waitFor(`return /\\/servers\\/[^/]+\\/[^/]+$/.test(location.pathname)`, 30_000);
    await host.waitFor(text('anyone up for a few rounds tonight?'));
    await shot('features-host-room.png');

    await host.click('button[title="Server Settings"]');
    await host.waitFor(`return !!document.querySelector('[role="dialog"]')`);
    await shot('features-host-server-settings.png');
    await host.click('button', 'Close');

    await host.click('button', 'Join Voice');
    await host.waitFor(`return !!document.querySelector('[aria-label="Voice controls"]')`, 30_000);
    await shot('features-host-voice-stage.png');
    await host.click('button[title="Leave voice"]');
    await host.waitFor(`return !document.querySelector('[aria-label="Voice controls"]')`, 30_000);

    await nav('/friends');
    await host.waitFor(`return !!document.querySelector('[role="tablist"][aria-label="Friend lists"]')`, 30_000);
    await host.click('[role="tablist"][aria-label="Friend lists"] button', 'All');
    await host.waitFor(text('Ava Lindqvist'), 30_000);
    await shot('features-host-friends.png');

    const [conversation] = await api<{ id: string }[]>(token, 'GET', '/dms');
    await nav('/dms');
    await host.waitFor(text('Messages'), 30_000);
    await shot('features-host-dms.png');
    await nav(`/dms/${encodeURIComponent(conversation.id)}`);
    await host.waitFor(text('want to duo later?'), 30_000);
    await shot('features-host-dm-conversation.png');
  });
});

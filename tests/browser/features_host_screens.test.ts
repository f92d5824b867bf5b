// Screenshots of the feature screens as the real desktop host draws them (WebKitGTK under
// Xvfb, driven by WebKitWebDriver). Runs only when JUV_SCREENSHOTS_DIR is set and the host is
// built; run it under `xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session --`.
import fs from 'node:fs';
import path from 'node:path';
import { afterAll, beforeAll, describe, it } from 'vitest';
import { startBackend, type Backend } from '../support/backend';
import { restApi, signInSession } from '../support/api';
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
    // Sign Ben in by storing a session of his, as the auth client would after a sign-in.
    const stored = await signInSession(backend.url, backend.anonKey, { user_id: BEN });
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

    const [conversation] = await api<{ id: string }[]>(stored.access_token, 'GET', '/dms');
    await nav('/dms');
    await host.waitFor(text('Messages'), 30_000);
    await shot('features-host-dms.png');
    await nav(`/dms/${encodeURIComponent(conversation.id)}`);
    await host.waitFor(text('want to duo later?'), 30_000);
    await shot('features-host-dm-conversation.png');
  });
});

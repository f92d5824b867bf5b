/**
 * Desktop hosts of seeded users in a voice call, for the end-to-end tests of voice and screen
 * sharing: each host on a desk of its own (X display, session bus) with PulseAudio null sinks as
 * its sound card, signed in as a user would: "Continue with Discord" opens the provider page in
 * the (fake) system browser, which picks the user's demo account; the sign-in link reaches the
 * running host the way the system hands it over, by a second launch on the same session bus.
 *
 *   const u = await openCallUser(backend, pulse, AVA, 'micA', 'spkA', WAIT);
 *   await joinRoomVoice(u, await firstRoomPath(backend, AVA), WAIT);
 *   ...
 *   await closeCallUser(u);
 */
import fs from 'node:fs';
import type { Backend } from '../../support/backend';
import { restApi } from '../../support/api';
import { makeHome, startHost, type Host, type HostHome } from './host';
import { startDesk, type Desk, type Pulse } from './desk';

export interface CallUser {
  id: string;
  name: string;
  mic: string;
  speaker: string;
  home: HostHome;
  desk: Desk;
  host: Host;
}

export const pageText = (text: string) => `return document.body && document.body.innerText.includes(${JSON.stringify(text)})`;

export async function openCallUser(backend: Backend, pulse: Pulse, id: string, mic: string, speaker: string, wait: number): Promise<CallUser> {
  await pulse.sink(mic);
  await pulse.sink(speaker);
  const home = makeHome();
  home.env.JUV_FAKE_BROWSER_USER_ID = id;
  const desk = await startDesk();
  const env = { ...desk.env, ...pulse.hostEnv(home.dir, mic, speaker) };
  const host = await startHost({ backend, home, env });
  await host.waitFor(pageText('Continue with Discord'), wait);
  await host.click('button', 'Continue with Discord');
  await host.waitFor(`return !!document.querySelector('[data-testid="server-rail"]')`, wait).catch((err) => {
    const log = fs.existsSync(home.browserLog) ? fs.readFileSync(home.browserLog, 'utf8') : '(no browser log)';
    throw new Error(`${err.message}\nbrowser log:\n${log}`);
  });
  const me = await restApi(() => backend.url)<{ username: string; displayName: string | null }>(backend.tokenFor(id), 'GET', '/users/me');
  return { id, name: me.displayName ?? me.username, mic, speaker, home, desk, host };
}

// The page of the first room of the user's first server.
export async function firstRoomPath(backend: Backend, userId: string): Promise<string> {
  const api = restApi(() => backend.url);
  const [server] = await api<{ id: string }[]>(backend.tokenFor(userId), 'GET', '/servers/me');
  const detail = await api<{ rooms: { id: string }[] }>(backend.tokenFor(userId), 'GET', `/servers/${encodeURIComponent(server.id)}`);
  return `/servers/${encodeURIComponent(server.id)}/${encodeURIComponent(detail.rooms[0].id)}`;
}

export async function joinRoomVoice(u: CallUser, roomPath: string, wait: number): Promise<void> {
  await u.host.driver.get('app://localhost' + roomPath);
  await u.host.click('button', 'Join Voice');
  await u.host.waitFor(`return !!document.querySelector('button[title="Leave voice"]')`, wait);
}

export async function closeCallUser(u: CallUser | undefined): Promise<void> {
  if (!u) return;
  await u.host.quit();
  await u.desk.stop();
  fs.rmSync(u.home.dir, { recursive: true, force: true });
}

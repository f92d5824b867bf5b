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
 *
 *   const call = await openTwoUserCall('share', WAIT);    // Ava and Ben in the first room's call
 *   ...
 *   await closeTwoUserCall(call);
 */
import fs from 'node:fs';
import { startBackend, type Backend } from '../../support/backend';
import { restApi } from '../../support/api';
import { makeHome, startHost, type Host, type HostHome } from './host';
import { startDesk, startPulse, type Desk, type Pulse } from './desk';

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

export const AVA = '00000000-0000-4000-8000-000000000001'; // seeded owner of the demo server
export const BEN = '00000000-0000-4000-8000-000000000002'; // seeded member

export interface TwoUserCall {
  backend: Backend;
  pulse: Pulse;
  roomPath: string;
  a: CallUser; // Ava
  b: CallUser; // Ben
}

// A seeded backend, and Ava and Ben each on a host of their own in the call of Ava's first
// room; `tag` names their sound devices.
export async function openTwoUserCall(tag: string, wait: number): Promise<TwoUserCall> {
  const call: Partial<TwoUserCall> = {};
  try {
    call.backend = await startBackend({ seed: true });
    call.pulse = await startPulse();
    call.roomPath = await firstRoomPath(call.backend, AVA);
    call.a = await openCallUser(call.backend, call.pulse, AVA, `${tag}MicA`, `${tag}SpkA`, wait);
    call.b = await openCallUser(call.backend, call.pulse, BEN, `${tag}MicB`, `${tag}SpkB`, wait);
    await joinRoomVoice(call.a, call.roomPath, wait);
    await joinRoomVoice(call.b, call.roomPath, wait);
    return call as TwoUserCall;
  } catch (err) {
    await closeTwoUserCall(call);
    throw err;
  }
}

export async function closeTwoUserCall(call: Partial<TwoUserCall> | undefined): Promise<void> {
  if (!call) return;
  for (const u of [call.a, call.b]) await closeCallUser(u);
  await call.pulse?.stop();
  await call.backend?.stop();
}

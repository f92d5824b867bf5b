// The real host's shell through WebKitWebDriver: web storage written just before the window
// closes is there at the next start, and get_current reports the juv:// URL the program was
// started with (null without one).
import { afterEach, describe, expect, it } from 'vitest';
import { hostPids, makeHome, startHost, type Host } from './support/host';
import { until } from '../support/wait';

// The interface's own backend calls are irrelevant here; nothing listens on this port.
const backend = { url: 'http://127.0.0.1:9', anonKey: '' };
let host: Host | undefined;

afterEach(async () => {
  await host?.quit();
  host = undefined;
});

describe('desktop shell', () => {
  it('keeps web storage written right before the window closes', async () => {
    const home = makeHome();
    host = await startHost({ backend, home });
    await host.waitFor('return !!window.__JUV__ && document.readyState === "complete"');
    expect(await host.invoke('plugin:deep-link|get_current')).toBeNull();
    const before = new Set(hostPids());
    const probe = `probe-${Date.now()}`;
    // The close is scheduled a moment after the write so that the driver's reply leaves the
    // page before the window goes; a reply lost to the closing window is not a failure here
    // (whether the host ended is checked just below).
    await host.driver
      .executeScript(
        `localStorage.setItem('juv:e2e-probe', arguments[0]);
         setTimeout(() => window.__JUV__.invoke('plugin:window|close'), 150);
         return null;`,
        probe
      )
      .catch(() => undefined);
    await until(() => hostPids().every((p) => !before.has(p)), 15_000);
    await host.quit();

    host = await startHost({ backend, home });
    await host.waitFor('return document.readyState === "complete"');
    expect(await host.driver.executeScript(`return localStorage.getItem('juv:e2e-probe')`)).toBe(probe);
  });

  it('reports the juv:// URL it was started with', async () => {
    const url = 'juv://auth/callback#access_token=a&refresh_token=b';
    host = await startHost({ backend, home: makeHome(), args: [url] });
    await host.waitFor('return !!window.__JUV__');
    expect(await host.invoke('plugin:deep-link|get_current')).toEqual([url]);
    await expect(host.invoke('plugin:window|maximize')).rejects.toThrow(
      'Command plugin:window|maximize not allowed by ACL'
    );
  });
});

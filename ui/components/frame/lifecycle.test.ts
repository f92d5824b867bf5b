// The disconnect beacon sent when the page goes away.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { registerBeacon } from './lifecycle';

afterEach(() => {
  delete (globalThis as { __JUV_SETTINGS__?: unknown }).__JUV_SETTINGS__;
  vi.unstubAllGlobals();
});

describe('disconnect beacon', () => {
  it('posts once, with no body, to the API base URL when the page is hidden or unloaded', () => {
    (globalThis as { __JUV_SETTINGS__?: unknown }).__JUV_SETTINGS__ = { apiBaseUrl: 'http://api.test:9' };
    const sendBeacon = vi.fn((_url: string, _body?: BodyInit | null) => true);
    vi.stubGlobal('navigator', { ...navigator, sendBeacon });
    const off = registerBeacon();
    window.dispatchEvent(new Event('beforeunload'));
    window.dispatchEvent(new Event('pagehide'));
    off();
    expect(sendBeacon).toHaveBeenCalledTimes(1);
    expect(sendBeacon.mock.calls[0]).toEqual(['http://api.test:9/beacon/disconnect']);
  });

  it('falls back to a keep-alive POST when the beacon cannot be queued', () => {
    (globalThis as { __JUV_SETTINGS__?: unknown }).__JUV_SETTINGS__ = { apiBaseUrl: 'http://api.test:9' };
    vi.stubGlobal('navigator', { ...navigator, sendBeacon: () => false });
    const fetchMock = vi.fn(async () => new Response(null, { status: 204 }));
    vi.stubGlobal('fetch', fetchMock);
    const off = registerBeacon();
    window.dispatchEvent(new Event('pagehide'));
    off();
    expect(fetchMock).toHaveBeenCalledWith('http://api.test:9/beacon/disconnect', { method: 'POST', keepalive: true });
  });
});

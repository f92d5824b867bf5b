import { afterEach, describe, expect, it } from 'vitest';
import { getSettings } from './settings';

describe('getSettings', () => {
  afterEach(() => {
    delete (globalThis as { __JUV_SETTINGS__?: unknown }).__JUV_SETTINGS__;
  });

  it('reads the compiled-in settings and lets a runtime override win key by key', () => {
    const built = getSettings();
    expect(built.apiBaseUrl).toMatch(/^https?:\/\//);
    (globalThis as { __JUV_SETTINGS__?: unknown }).__JUV_SETTINGS__ = { apiBaseUrl: 'http://127.0.0.1:9' };
    expect(getSettings()).toEqual({ ...built, apiBaseUrl: 'http://127.0.0.1:9' });
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { user } from '../core/auth';
import { IDLE_AFTER_MS, setOwnStatus, startIdleWatch } from './presence';

describe('automatic idle', () => {
  let clock = 0;
  const sent: string[] = [];
  beforeEach(() => {
    vi.useFakeTimers();
    clock = 0;
    sent.length = 0;
    vi.stubGlobal('fetch', vi.fn(async (_url: string, init: RequestInit) => {
      if (init.method !== 'PATCH') return new Response(null, { status: 500 }); // the profile reload fails quietly
      sent.push(JSON.parse(String(init.body)).status);
      return new Response('{}', { status: 200 });
    }));
    user.set({ id: 'me', username: 'me', displayName: null, avatarUrl: null, status: 'online', createdAt: '' } as never);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it('goes idle after ten minutes without input and back on input, but never undoes a chosen status', async () => {
    const target = new EventTarget();
    const stop = startIdleWatch({ target, now: () => clock, checkEveryMs: 1000 });
    clock = IDLE_AFTER_MS - 1;
    await vi.advanceTimersByTimeAsync(1000);
    expect(sent).toEqual([]);
    clock = IDLE_AFTER_MS;
    await vi.advanceTimersByTimeAsync(1000);
    await vi.advanceTimersByTimeAsync(1000);
    expect(sent).toEqual(['idle']);
    target.dispatchEvent(new Event('keydown'));
    await vi.waitFor(() => expect(get(user)?.status).toBe('online'));
    target.dispatchEvent(new Event('keydown'));
    expect(sent).toEqual(['idle', 'online']);

    // A chosen status: neither replaced by idle nor reset by input.
    user.update((u) => u && { ...u, status: 'dnd' });
    clock += 2 * IDLE_AFTER_MS;
    await vi.advanceTimersByTimeAsync(1000);
    target.dispatchEvent(new Event('keydown'));
    expect(sent).toEqual(['idle', 'online']);
    stop();
  });

  it('a status chosen while automatically idle stays', async () => {
    const target = new EventTarget();
    const stop = startIdleWatch({ target, now: () => clock, checkEveryMs: 1000 });
    clock = IDLE_AFTER_MS;
    await vi.advanceTimersByTimeAsync(1000);
    await vi.waitFor(() => expect(get(user)?.status).toBe('idle'));
    await setOwnStatus('invisible').catch(() => {});
    target.dispatchEvent(new Event('pointerdown'));
    expect(sent).toEqual(['idle', 'invisible']);
    stop();
  });
});

import { beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import type { DownloadEvent, Update } from '$core/shell';
import {
  checkForUpdate,
  checking,
  downloadProgress,
  downloading,
  installUpdate,
  updateAvailable,
  updateError
} from './updates';

// A host update whose download replays the given events, then settles as told.
function fakeUpdate(events: DownloadEvent[], failWith?: unknown): Update & { seen: number[] } {
  const seen: number[] = [];
  return {
    currentVersion: '0.1.1-alpha.1',
    version: '0.1.1',
    date: '2026-12-01T10:00:00Z',
    body: 'Fixes',
    rawJson: { version: '0.1.1' },
    seen,
    async downloadAndInstall(onEvent) {
      for (const e of events) {
        onEvent?.(e);
        seen.push(get(downloadProgress));
      }
      if (failWith !== undefined) throw failWith;
    }
  };
}

const progress = (...chunks: number[]): DownloadEvent[] => chunks.map((n) => ({ event: 'Progress', data: { chunkLength: n } }));

async function offer(update: Update) {
  await checkForUpdate({ check: async () => update });
}

beforeEach(() => {
  updateAvailable.set(null);
  checking.set(false);
  downloading.set(false);
  downloadProgress.set(0);
  updateError.set(null);
});

describe('checkForUpdate', () => {
  it('stores an offered update and clears checking', async () => {
    let during: boolean | undefined;
    await checkForUpdate({
      check: async () => {
        during = get(checking);
        return fakeUpdate([]);
      }
    });
    expect(during).toBe(true);
    expect(get(checking)).toBe(false);
    expect(get(updateAvailable)).toMatchObject({ version: '0.1.1', currentVersion: '0.1.1-alpha.1', notes: 'Fixes', body: 'Fixes' });
    expect(get(updateError)).toBeNull();
  });

  it('clears the previous result and error first; nothing found leaves both null', async () => {
    await offer(fakeUpdate([]));
    updateError.set('old failure');
    await checkForUpdate({ check: async () => null });
    expect(get(updateAvailable)).toBeNull();
    expect(get(updateError)).toBeNull();
  });

  it('stores the message of a failure, or its text form when the host rejects with a string', async () => {
    await checkForUpdate({ check: () => Promise.reject(new Error('Update check failed: boom')) });
    expect(get(updateError)).toBe('Update check failed: boom');
    await checkForUpdate({ check: () => Promise.reject('The release manifest has no entry for platform linux-x86_64') });
    expect(get(updateError)).toBe('The release manifest has no entry for platform linux-x86_64');
    expect(get(checking)).toBe(false);
    expect(get(updateAvailable)).toBeNull();
  });
});

describe('installUpdate', () => {
  it('does nothing without an available update', async () => {
    const relaunch = vi.fn(async () => {});
    await installUpdate({ relaunch });
    expect(relaunch).not.toHaveBeenCalled();
    expect(get(downloading)).toBe(false);
  });

  it('ignores a second call while an install runs', async () => {
    let finish!: () => void;
    const update = fakeUpdate([]);
    const download = vi.fn(() => new Promise<void>((resolve) => (finish = resolve)));
    update.downloadAndInstall = download;
    await offer(update);
    const relaunch = vi.fn(async () => {});
    const first = installUpdate({ relaunch });
    await installUpdate({ relaunch });
    finish();
    await first;
    expect(download).toHaveBeenCalledOnce();
    expect(relaunch).toHaveBeenCalledOnce();
    expect(get(updateError)).toBeNull();
  });

  it('reports whole percents of a known total, then restarts', async () => {
    const update = fakeUpdate([{ event: 'Started', data: { contentLength: 1000 } }, ...progress(333, 333, 334), { event: 'Finished' }]);
    await offer(update);
    const relaunch = vi.fn(async () => {});
    await installUpdate({ relaunch });
    expect(update.seen).toEqual([0, 33, 67, 100, 100]);
    expect(relaunch).toHaveBeenCalledOnce();
    expect(get(downloading)).toBe(true); // the program restarts; nothing resets it
    expect(get(updateError)).toBeNull();
  });

  it('reads 0 until Finished when the total is unknown', async () => {
    for (const started of [{ event: 'Started', data: { contentLength: null } }, { event: 'Started', data: {} }] as DownloadEvent[]) {
      const update = fakeUpdate([started, ...progress(500, 500), { event: 'Finished' }]);
      downloading.set(false); // a successful install leaves it set until the restart
      await offer(update);
      await installUpdate({ relaunch: async () => {} });
      expect(update.seen).toEqual([0, 0, 0, 100]);
    }
  });

  it('rounds halves upwards and never passes 100', async () => {
    const update = fakeUpdate([{ event: 'Started', data: { contentLength: 8 } }, ...progress(1, 3, 5)]);
    await offer(update);
    await installUpdate({ relaunch: async () => {} });
    expect(update.seen).toEqual([0, 13, 50, 100]);
  });

  it('a failed install clears downloading, keeps the update and stores the error', async () => {
    const update = fakeUpdate(
      [{ event: 'Started', data: { contentLength: 1000 } }, ...progress(333)],
      "The update's signature does not match the downloaded file"
    );
    await offer(update);
    const offered = get(updateAvailable);
    const relaunch = vi.fn(async () => {});
    await installUpdate({ relaunch });
    expect(relaunch).not.toHaveBeenCalled();
    expect(get(downloading)).toBe(false);
    expect(get(updateAvailable)).toBe(offered);
    expect(get(updateError)).toBe("The update's signature does not match the downloaded file");
  });

  it('a failed restart is reported the same way', async () => {
    await offer(fakeUpdate([{ event: 'Finished' }]));
    await installUpdate({ relaunch: () => Promise.reject(new Error('Could not restart')) });
    expect(get(downloading)).toBe(false);
    expect(get(updateError)).toBe('Could not restart');
    expect(get(updateAvailable)).not.toBeNull();
  });
});

describe('host defaults', () => {
  it('goes through the desktop bridge: check, progress events, download_and_install, restart', async () => {
    const calls: string[] = [];
    const handlers = new Map<string, (e: { event: string; payload: unknown }) => void>();
    (globalThis as { __JUV__?: unknown }).__JUV__ = {
      async invoke(cmd: string) {
        calls.push(cmd);
        if (cmd === 'plugin:updater|check') {
          return { currentVersion: '0.1.1-alpha.1', version: '0.1.1', date: null, body: null, rawJson: {} };
        }
        if (cmd === 'plugin:updater|download_and_install') {
          const emit = handlers.get('updater://download-progress')!;
          emit({ event: 'updater://download-progress', payload: { event: 'Started', data: { contentLength: 4 } } });
          emit({ event: 'updater://download-progress', payload: { event: 'Progress', data: { chunkLength: 2 } } });
        }
        return null;
      },
      on(event: string, handler: (e: { event: string; payload: unknown }) => void) {
        handlers.set(event, handler);
        return () => handlers.delete(event);
      }
    };
    try {
      await checkForUpdate();
      expect(get(updateAvailable)?.version).toBe('0.1.1');
      await installUpdate();
      expect(get(downloadProgress)).toBe(50);
      expect(get(updateError)).toBeNull();
      expect(calls.filter((c) => c.startsWith('plugin:updater') || c.startsWith('plugin:process'))).toEqual([
        'plugin:updater|check',
        'plugin:updater|download_and_install',
        'plugin:process|restart'
      ]);
    } finally {
      delete (globalThis as { __JUV__?: unknown }).__JUV__;
    }
  });
});

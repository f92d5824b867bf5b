// Application updates: the five stores the title bar and the settings screen read, and the two
// operations they call. Both operations take an optional { check, relaunch } pair that defaults
// to the host's updater and process restart, so tests can pass fakes.
import { writable, get } from 'svelte/store';
import { updater, processControl, type DownloadEvent, type Update } from '$core/shell';

export interface AvailableUpdate {
  version: string;
  currentVersion: string;
  date: string | null;
  /** Release notes as the host reports them (also under `notes`). */
  body: string | null;
  notes: string | null;
  rawJson: Record<string, unknown>;
  downloadAndInstall(onEvent?: (e: DownloadEvent) => void): Promise<void>;
}

export interface UpdateOps {
  check: () => Promise<Update | null>;
  relaunch: () => Promise<void>;
}

export const updateAvailable = writable<AvailableUpdate | null>(null);
export const checking = writable(false);
export const downloading = writable(false);
export const downloadProgress = writable(0);
export const updateError = writable<string | null>(null);

const hostOps: UpdateOps = {
  check: () => updater.check(),
  relaunch: () => processControl.relaunch()
};

function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (e && typeof e === 'object' && typeof (e as { message?: unknown }).message === 'string') {
    return (e as { message: string }).message;
  }
  return String(e);
}

function toAvailable(update: Update): AvailableUpdate {
  return {
    version: update.version,
    currentVersion: update.currentVersion,
    date: update.date ?? null,
    body: update.body ?? null,
    notes: update.body ?? null,
    rawJson: update.rawJson,
    downloadAndInstall: (onEvent) => update.downloadAndInstall(onEvent)
  };
}

/** Asks the host once whether a newer release is offered. Never rejects: failures land in updateError. */
export async function checkForUpdate(ops: Partial<UpdateOps> = {}): Promise<void> {
  const { check } = { ...hostOps, ...ops };
  checking.set(true);
  updateError.set(null);
  updateAvailable.set(null);
  try {
    const update = await check();
    if (update) updateAvailable.set(toAvailable(update));
  } catch (e) {
    updateError.set(errorText(e));
  } finally {
    checking.set(false);
  }
}

/**
 * Downloads and installs the available update with progress, then restarts into it. On failure
 * the update stays available so it can be tried again. Never rejects; does nothing while an
 * install is already running.
 */
export async function installUpdate(ops: Partial<UpdateOps> = {}): Promise<void> {
  const { relaunch } = { ...hostOps, ...ops };
  const update = get(updateAvailable);
  // A second click while one install runs must not start another (the host would refuse it and
  // the failure would hide the progress of the first).
  if (!update || get(downloading)) return;
  downloading.set(true);
  downloadProgress.set(0);
  updateError.set(null);
  let total = 0;
  let received = 0;
  try {
    await update.downloadAndInstall((event) => {
      switch (event.event) {
        case 'Started':
          total = event.data?.contentLength ?? 0;
          break;
        case 'Progress':
          received += event.data.chunkLength;
          if (total > 0) downloadProgress.set(Math.min(100, Math.round((received * 100) / total)));
          break;
        case 'Finished':
          downloadProgress.set(100);
          break;
      }
    });
    await relaunch();
  } catch (e) {
    updateError.set(errorText(e));
    downloading.set(false);
  }
}

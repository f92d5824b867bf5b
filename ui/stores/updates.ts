// Application updates: the five stores the title bar reads and the two operations it calls.
import { writable } from 'svelte/store';

export const updateAvailable = writable<{ version: string; notes?: string | null } | null>(null);
export const checking = writable(false);
export const downloading = writable(false);
export const downloadProgress = writable(0);
export const updateError = writable<string | null>(null);

export async function checkForUpdate(): Promise<void> {}
export async function installUpdate(): Promise<void> {}

// The user's own status: chosen in the profile popover and kept on the server (PATCH
// /users/me), and idle set automatically after IDLE_AFTER_MS without input to the window, cleared
// again on the next input. Only an automatic idle is undone automatically: a status the user
// chose stays as chosen.
//
// Exports:
//   STATUSES                   the choosable statuses and their labels, in menu order
//   IDLE_AFTER_MS (10 minutes)
//   setOwnStatus(status)       raises ApiError
//   startIdleWatch(options?)   watches input; returns stop(). Options for tests: target (the
//                              window), now(), checkEveryMs.
import { get } from 'svelte/store';
import { apiFetch } from '../core/api';
import { user, refreshProfile } from '../core/auth';

export const STATUSES = [
  { value: 'online', label: 'Online' },
  { value: 'idle', label: 'Idle' },
  { value: 'dnd', label: 'Do Not Disturb' },
  { value: 'invisible', label: 'Invisible' }
] as const;

export const IDLE_AFTER_MS = 10 * 60 * 1000;

let autoIdle = false;

async function patchStatus(status: string): Promise<void> {
  await apiFetch('/users/me', { method: 'PATCH', body: JSON.stringify({ status }) });
  user.update((u) => u && { ...u, status });
  void refreshProfile().catch(() => {});
}

export async function setOwnStatus(status: string): Promise<void> {
  autoIdle = false;
  await patchStatus(status);
}

export function startIdleWatch(
  options: { target?: EventTarget; now?: () => number; checkEveryMs?: number } = {}
): () => void {
  // Without a window (the stores also run under Node in the integration tests) there is no
  // input to watch, so nothing is set idle.
  const target = options.target ?? (typeof window === 'undefined' ? undefined : window);
  if (!target) return () => {};
  const now = options.now ?? (() => Date.now());
  let lastInput = now();
  const onInput = () => {
    lastInput = now();
    if (autoIdle) {
      autoIdle = false;
      void patchStatus('online').catch(() => {});
    }
  };
  const events = ['keydown', 'pointerdown', 'pointermove', 'wheel', 'focus'];
  for (const e of events) target.addEventListener(e, onInput, { passive: true });
  const timer = setInterval(() => {
    if (autoIdle || get(user)?.status !== 'online' || now() - lastInput < IDLE_AFTER_MS) return;
    autoIdle = true;
    void patchStatus('idle').catch(() => {
      autoIdle = false;
    });
  }, options.checkEveryMs ?? 30_000);
  return () => {
    clearInterval(timer);
    for (const e of events) target.removeEventListener(e, onInput);
    autoIdle = false;
  };
}

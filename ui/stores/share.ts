// The screen share picker of the native voice path: what can be shared (the host's list, with
// previews), and the user's choice. The voice session asks for a choice with pickShareSource();
// the picker component shows `sharePicker` while it is open and answers with
// chooseShareSource(choice) or chooseShareSource(null) (cancelled).
//
// Exports:
//   sharePicker                 store: null, or {loading, backend, sources, error} while open
//   pickShareSource()           opens the picker; resolves with the choice, or null when cancelled
//   chooseShareSource(choice)   closes the picker with the choice (null: cancel)
import { writable, get } from 'svelte/store';
import { listShareSources, type ShareChoice, type ShareSource } from '../core/native';

export type { ShareChoice, ShareSource };

export interface SharePickerState {
  loading: boolean;
  backend: 'x11' | 'portal' | 'none';
  sources: ShareSource[];
  error: string | null;
}

export const sharePicker = writable<SharePickerState | null>(null);

let pending: ((choice: ShareChoice | null) => void) | null = null;

export function pickShareSource(): Promise<ShareChoice | null> {
  chooseShareSource(null); // a picker already open is cancelled
  sharePicker.set({ loading: true, backend: 'x11', sources: [], error: null });
  const choice = new Promise<ShareChoice | null>((resolve) => (pending = resolve));
  listShareSources().then(
    (list) => {
      if (!get(sharePicker)) return;
      const backend = list?.backend === 'x11' || list?.backend === 'portal' ? list.backend : 'none';
      sharePicker.set({ loading: false, backend, sources: Array.isArray(list?.sources) ? list.sources : [], error: null });
    },
    (err: unknown) => {
      const message = typeof err === 'string' ? err : err instanceof Error ? err.message : 'Could not list what can be shared';
      if (get(sharePicker)) sharePicker.set({ loading: false, backend: 'none', sources: [], error: message });
    }
  );
  return choice;
}

export function chooseShareSource(choice: ShareChoice | null): void {
  const resolve = pending;
  pending = null;
  sharePicker.set(null);
  resolve?.(choice);
}

// Message history in pages: rooms and conversations load their newest page first and older
// pages on demand, going back through the backend's opaque cursor until the history begins.
//
// Exports:
//   PAGE_SIZE                         messages per page (100)
//   pageQuery(cursor)                 the query of the page before `cursor` ('' for the newest)
//   readPage(reply)                   the reply as { messages, olderCursor } (a bare list counts
//                                     as the whole history)
//   historyLoader({ lists, history, failText })  loadNewest(key, path) / loadOlder(key, path) of
//                                     one kind of list (never raise; failures are logged)
//   type HistoryState                 { olderCursor, loadingOlder } of one list; olderCursor null
//                                     once the list reaches the first message
import { get, type Writable } from 'svelte/store';
import { apiFetch } from '../core/api';
import type { ChatMessage } from '../core/model';
import { firstOfEach, withOlder } from './keyed';

export const PAGE_SIZE = 100;

export interface HistoryState {
  olderCursor: string | null;
  loadingOlder: boolean;
}

export interface MessagePage<T> {
  messages: T[];
  olderCursor: string | null;
}

export function pageQuery(cursor: string): string {
  return `?limit=${PAGE_SIZE}&cursor=${encodeURIComponent(cursor)}`;
}

export function readPage<T extends ChatMessage>(reply: unknown): MessagePage<T> {
  if (Array.isArray(reply)) return { messages: reply as T[], olderCursor: null };
  const r = (reply ?? {}) as { messages?: unknown; olderCursor?: unknown };
  return {
    messages: Array.isArray(r.messages) ? (r.messages as T[]) : [],
    olderCursor: typeof r.olderCursor === 'string' && r.olderCursor ? r.olderCursor : null
  };
}

// The two loads of one kind of history (rooms, conversations), over the store of its lists.
// `path` is the list's REST path (ids already encoded); loads never raise.
export interface HistoryLoader {
  loadNewest(key: string, path: string): Promise<void>;
  loadOlder(key: string, path: string): Promise<void>;
}

export function historyLoader<T extends ChatMessage>(opts: {
  lists: Writable<Record<string, T[]>>;
  history: Writable<Record<string, HistoryState>>;
  failText: string;
}): HistoryLoader {
  const { lists, history, failText } = opts;
  const setHistory = (key: string, state: HistoryState) => history.update((h) => ({ ...h, [key]: state }));
  const setList = (key: string, list: T[]) => lists.update((map) => ({ ...map, [key]: list }));
  return {
    async loadNewest(key, path) {
      try {
        const page = readPage<T>(await apiFetch(path + pageQuery('')));
        setList(key, firstOfEach(page.messages));
        setHistory(key, { olderCursor: page.olderCursor, loadingOlder: false });
      } catch (err) {
        console.error(failText, err);
        setList(key, []);
        setHistory(key, { olderCursor: null, loadingOlder: false });
      }
    },
    async loadOlder(key, path) {
      const state = get(history)[key];
      if (!state || !state.olderCursor || state.loadingOlder) return;
      setHistory(key, { ...state, loadingOlder: true });
      try {
        const page = readPage<T>(await apiFetch(path + pageQuery(state.olderCursor)));
        // A newer load of the list may have started the history again meanwhile.
        if (get(history)[key]?.olderCursor !== state.olderCursor) return;
        setList(key, withOlder(get(lists)[key] ?? [], page.messages));
        setHistory(key, { olderCursor: page.olderCursor, loadingOlder: false });
      } catch (err) {
        console.error(failText, err);
        setHistory(key, { ...state, loadingOlder: false });
      }
    }
  };
}

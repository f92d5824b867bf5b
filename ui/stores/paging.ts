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
//   type HistoryState                 { olderCursor, loadingOlder, trimmed? } of one list;
//                                     olderCursor null once the list reaches the first message,
//                                     trimmed when older messages were let go (see keptTail)
//   hasOlder(state)                   whether messages before the first one held can be loaded
//   KEPT_MESSAGES, TRIM_STEP          a list trimmed by keptTail keeps at most
//                                     KEPT_MESSAGES + TRIM_STEP messages
//   keptTail(list, keepFromId)        the list without its oldest messages once it is too long
//   sortsBefore(a, b)                 the history's order: by time, then by id
//   withLiveChanges(page, before, now, whole)  a newest page with the live changes made to the
//                                     list while it loaded
import { get, type Writable } from 'svelte/store';
import { apiFetch } from '../core/api';
import type { ChatMessage } from '../core/model';
import { firstOfEach, withNew, withOlder } from './keyed';

export const PAGE_SIZE = 100;

// The order the backend's history has. A live message can arrive after newer ones (after a
// reconnect the broadcast channel may bring the newest before the gateway replays the rest), and
// it goes to its place. Times are ISO texts of one width, so they compare as text.
export function sortsBefore(a: ChatMessage, b: ChatMessage): boolean {
  return a.createdAt < b.createdAt || (a.createdAt === b.createdAt && a.id < b.id);
}

export interface HistoryState {
  olderCursor: string | null;
  loadingOlder: boolean;
  // Older messages were let go from the front of the list: the way back to them starts again
  // from the newest page (there is no cursor for a message that arrived live).
  trimmed?: boolean;
}

export function hasOlder(state: HistoryState | undefined): boolean {
  return !!state && (!!state.olderCursor || !!state.trimmed);
}

// A busy room receives messages for as long as it is open; what it holds stays bounded: past
// KEPT_MESSAGES + TRIM_STEP, the oldest go TRIM_STEP at a time (in steps, so that a live
// message seldom costs more than its own place in the list).
export const KEPT_MESSAGES = 600;
export const TRIM_STEP = 200;

// The list without its oldest messages when it holds more than KEPT_MESSAGES + TRIM_STEP; the
// same list otherwise. Nothing from `keepFromId` on is let go (the first message a reader has
// on screen, however far back that is).
export function keptTail<T extends ChatMessage>(list: T[], keepFromId: string | null = null): T[] {
  if (list.length <= KEPT_MESSAGES + TRIM_STEP) return list;
  let cut = list.length - KEPT_MESSAGES;
  if (keepFromId !== null) {
    const held = list.findIndex((m) => m.id === keepFromId);
    if (held >= 0) cut = Math.min(cut, held);
  }
  return cut > 0 ? list.slice(cut) : list;
}

// (created_at, id): the order the backend pages in.
const olderThan = (a: ChatMessage, b: ChatMessage) =>
  a.createdAt < b.createdAt || (a.createdAt === b.createdAt && a.id < b.id);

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

// The newest page with the live changes that came while it was on its way (it may have been read
// before them): the list held was `before` when the load began and is `now`. Messages added or
// changed since are taken from `now` (an added one only where the page reaches: from its first
// message on, or anywhere when it is the whole history), and messages removed since are left
// out. What was held before and did not change is the page's to say (it may be long gone).
export function withLiveChanges<T extends ChatMessage>(page: T[], before: T[], now: T[], whole: boolean): T[] {
  if (now === before) return page;
  const was = new Map(before.map((m) => [m.id, m]));
  const kept = new Set(now.map((m) => m.id));
  const changed = new Map(now.filter((m) => was.get(m.id) !== m).map((m) => [m.id, m]));
  let list = page.filter((m) => !was.has(m.id) || kept.has(m.id)).map((m) => changed.get(m.id) ?? m);
  for (const m of changed.values()) {
    if (whole || list.length === 0 || !sortsBefore(m, list[0])) list = withNew(list, m, 'id', sortsBefore);
  }
  return list;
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
      const before = get(lists)[key] ?? [];
      try {
        const page = readPage<T>(await apiFetch(path + pageQuery('')));
        const now = get(lists)[key] ?? [];
        setList(key, withLiveChanges(firstOfEach(page.messages), before, now, page.olderCursor === null));
        setHistory(key, { olderCursor: page.olderCursor, loadingOlder: false });
      } catch (err) {
        console.error(failText, err);
        setList(key, []);
        setHistory(key, { olderCursor: null, loadingOlder: false });
      }
    },
    async loadOlder(key, path) {
      const state = get(history)[key];
      if (!state || !hasOlder(state) || state.loadingOlder) return;
      setHistory(key, { ...state, loadingOlder: true });
      try {
        let older: T[] = [];
        let olderCursor: string | null;
        if (state.olderCursor) {
          const page = readPage<T>(await apiFetch(path + pageQuery(state.olderCursor)));
          older = page.messages;
          olderCursor = page.olderCursor;
        } else {
          // Trimmed: walk back from the newest page to the first page with messages older than
          // the first one held; that page's cursor goes on from there.
          const first = (get(lists)[key] ?? [])[0];
          let cursor = '';
          for (;;) {
            const page = readPage<T>(await apiFetch(path + pageQuery(cursor)));
            older = first ? page.messages.filter((m) => olderThan(m, first)) : page.messages;
            olderCursor = page.olderCursor;
            if (older.length > 0 || !olderCursor) break;
            cursor = olderCursor;
          }
        }
        // A newer load of the list may have started the history again meanwhile.
        const now = get(history)[key];
        if (now?.olderCursor !== state.olderCursor || now?.trimmed !== state.trimmed) return;
        setList(key, withOlder(get(lists)[key] ?? [], older));
        setHistory(key, { olderCursor, loadingOlder: false });
      } catch (err) {
        console.error(failText, err);
        setHistory(key, { ...state, loadingOlder: false });
      }
    }
  };
}

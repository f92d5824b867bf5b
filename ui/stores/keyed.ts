// Lists of records keyed by an id field, changed without mutation: each operation returns a new
// list, or the same list when nothing changes (so a store that sets it publishes nothing new to
// compare). This is the one place where copies of a record are dropped: live events arrive more
// than once (over the gateway and the broadcast channels, and as the REST reply of one's own
// write), and every list change goes through these operations, so applying a record twice
// changes nothing.
//
// Membership is answered from an id index kept per list, so a live message is checked in
// constant time instead of scanning a long room. The index follows the list it was built for:
// a list set from outside is indexed afresh on first use.
//
// Exports: hasKey, withNew, withOlder, withReplaced, withLast, without, firstOfEach

type Keyed = object;

const indexes = new WeakMap<Keyed[], { key: string; ids: Set<string> }>();

const keyOf = (item: Keyed, key: string) => String((item as Record<string, unknown>)[key]);

function idsOf(list: Keyed[], key: string): Set<string> {
  const found = indexes.get(list);
  if (found && found.key === key) return found.ids;
  const ids = new Set<string>();
  for (const item of list) ids.add(keyOf(item, key));
  indexes.set(list, { key, ids });
  return ids;
}

function indexed<T extends Keyed>(list: T[], key: string, ids: Set<string>): T[] {
  indexes.set(list, { key, ids });
  return list;
}

export function hasKey(list: Keyed[], id: string, key = 'id'): boolean {
  return idsOf(list, key).has(id);
}

// Appends item unless the list holds its id already (the first copy stays); with sortsBefore,
// puts it before the entries it sorts before.
export function withNew<T extends Keyed>(list: T[], item: T, key = 'id', sortsBefore?: (a: T, b: T) => boolean): T[] {
  const ids = idsOf(list, key);
  const id = keyOf(item, key);
  if (ids.has(id)) return list;
  const next = list.slice();
  // In an ordered list an item that arrives late goes to its place, found from the end (where
  // nearly every new item belongs).
  let at = next.length;
  if (sortsBefore) while (at > 0 && sortsBefore(item, next[at - 1])) at--;
  next.splice(at, 0, item);
  indexes.delete(list);
  ids.add(id);
  return indexed(next, key, ids);
}

// Puts the entries of `older` that the list does not hold yet in front of it, in their order
// (an older page of a history); the same list when there are none.
export function withOlder<T extends Keyed>(list: T[], older: T[], key = 'id'): T[] {
  const ids = idsOf(list, key);
  const fresh = firstOfEach(older.filter((x) => !ids.has(keyOf(x, key))), key);
  if (fresh.length === 0) return list;
  const next = [...fresh, ...list];
  indexes.delete(list);
  for (const x of fresh) ids.add(keyOf(x, key));
  return indexed(next, key, ids);
}

// Puts item in the place of the entry with its id; the same list when there is none.
export function withReplaced<T extends Keyed>(list: T[], item: T, key = 'id'): T[] {
  const id = keyOf(item, key);
  const ids = idsOf(list, key);
  if (!ids.has(id)) return list;
  return indexed(
    list.map((x) => (keyOf(x, key) === id ? item : x)),
    key,
    ids
  );
}

// Drops the entry with item's id, if any, and appends item: the newest copy wins and goes last.
export function withLast<T extends Keyed>(list: T[], item: T, key = 'id'): T[] {
  const id = keyOf(item, key);
  return [...list.filter((x) => keyOf(x, key) !== id), item];
}

// Drops the entry with this id; the same list when there is none.
export function without<T extends Keyed>(list: T[], id: string, key = 'id'): T[] {
  if (!idsOf(list, key).has(id)) return list;
  return list.filter((x) => keyOf(x, key) !== id);
}

// Keeps the first entry of each id; the same list when every id is there once.
export function firstOfEach<T extends Keyed>(list: T[], key = 'id'): T[] {
  if (idsOf(list, key).size === list.length) return list;
  const seen = new Set<string>();
  const out: T[] = [];
  for (const item of list) {
    const id = keyOf(item, key);
    if (seen.has(id)) continue;
    seen.add(id);
    out.push(item);
  }
  return indexed(out, key, seen);
}

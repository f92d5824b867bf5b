// A list read from the backend while live events change the same store: the reply may have been
// read before a change the store already shows (a friend request that came over the gateway, a
// message that raised an unread count), and setting it would take that change back. So a read
// during which any of the stores it feeds changed is made again; after `tries` reads the last
// reply stands (the stores keep changing, and the next live event reads again anyway).
//
// Exports: readSteady(stores, read, tries = 3)
import { get, type Readable } from 'svelte/store';

export async function readSteady<T>(stores: Readable<unknown>[], read: () => Promise<T>, tries = 3): Promise<T> {
  for (let n = 1; ; n++) {
    const before = stores.map((s) => get(s));
    const reply = await read();
    if (n >= tries || stores.every((s, i) => get(s) === before[i])) return reply;
  }
}

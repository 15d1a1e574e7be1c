// Messages waiting to be sent, kept in IndexedDB so that a reload or a closed tab does not lose them.

export const DB_NAME = 'tamrel-outgoing';
export const STORE = 'messages';

export interface StoredOutgoing {
  id: string; // the nonce
  server: string;
  userId: string;
  peerId: string;
  text: string;
  replyTo: number;
  queuedAt: number;
}

let opened: Promise<IDBDatabase> | null = null;

// One connection for the page, so that writes run in the order they were asked for.
function open(): Promise<IDBDatabase> {
  opened ??= new Promise<IDBDatabase>((ok, fail) => {
    const req = indexedDB.open(DB_NAME, 1);
    req.onupgradeneeded = () => req.result.createObjectStore(STORE, { keyPath: 'id' });
    req.onsuccess = () => ok(req.result);
    req.onerror = () => fail(req.error);
  }).catch((e) => {
    opened = null;
    throw e;
  });
  return opened;
}

async function run<T>(mode: IDBTransactionMode, work: (s: IDBObjectStore) => IDBRequest<T>): Promise<T> {
  const db = await open();
  return new Promise<T>((ok, fail) => {
    const tx = db.transaction(STORE, mode);
    const req = work(tx.objectStore(STORE));
    tx.oncomplete = () => ok(req.result);
    tx.onerror = () => fail(tx.error);
    tx.onabort = () => fail(tx.error);
  });
}

/** The queue as a ChatStore keeps it; every failure only costs persistence, never the send. */
export function outgoingDB(server: string, userId: string) {
  const usable = typeof indexedDB !== 'undefined';
  return {
    async load(): Promise<StoredOutgoing[]> {
      if (!usable) return [];
      try {
        const all = await run('readonly', (s) => s.getAll() as IDBRequest<StoredOutgoing[]>);
        return all.filter((o) => o.server === server && o.userId === userId).sort((a, b) => a.queuedAt - b.queuedAt);
      } catch {
        return [];
      }
    },
    put(o: Omit<StoredOutgoing, 'server' | 'userId'>) {
      if (usable) run('readwrite', (s) => s.put({ ...o, server, userId })).catch(() => {});
    },
    remove(id: string) {
      if (usable) run('readwrite', (s) => s.delete(id)).catch(() => {});
    },
  };
}

export type OutgoingDB = ReturnType<typeof outgoingDB>;

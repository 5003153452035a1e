import { readItem, webStorage, type KeyValueStorage } from "./storage";

export type Listener = (value: unknown) => void;

export interface JsonStore {
  get(name: string): Promise<unknown>;
  set(name: string, value: unknown): Promise<void>;
  merge(name: string, partial: Record<string, unknown>): Promise<void>;
  /** Delivers the current value soon (never within the call), then every set value. */
  subscribe(name: string, listener: Listener): () => void;
}

export const STORE_PREFIX = "ov:";

interface Subscription {
  listener: Listener;
  active: boolean;
  delivered: boolean;
}

function parse(text: string | null): unknown {
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export function createJsonStore(given?: KeyValueStorage): JsonStore {
  const storage = () => given ?? webStorage();
  const subscribers = new Map<string, Set<Subscription>>();
  // One queue per entry: writes and first deliveries of an entry run one at a
  // time, so a merge never interleaves with another write of the same entry.
  const queues = new Map<string, Promise<unknown>>();

  function enqueue<T>(name: string, task: () => T): Promise<T> {
    const run = (queues.get(name) ?? Promise.resolve()).then(task);
    const settled = run.catch(() => undefined);
    queues.set(name, settled);
    void settled.then(() => {
      if (queues.get(name) === settled) queues.delete(name);
    });
    return run;
  }

  const read = (name: string) => parse(readItem(storage(), STORE_PREFIX + name));

  function deliver(sub: Subscription, value: unknown) {
    if (!sub.active) return;
    sub.delivered = true;
    try {
      sub.listener(value);
    } catch (err) {
      console.error("[store] listener failed:", err);
    }
  }

  function write(name: string, value: unknown) {
    const text = JSON.stringify(value);
    // JSON.stringify(undefined) yields no text; store it as null.
    storage().setItem(STORE_PREFIX + name, text === undefined ? "null" : text);
    for (const sub of [...(subscribers.get(name) ?? [])]) deliver(sub, value);
  }

  return {
    get: async (name) => read(name),
    set: (name, value) => enqueue(name, () => write(name, value)),
    merge: (name, partial) =>
      enqueue(name, () => {
        const current = read(name);
        write(name, { ...(isPlainObject(current) ? current : {}), ...partial });
      }),
    subscribe(name, listener) {
      const sub: Subscription = { listener, active: true, delivered: false };
      let set = subscribers.get(name);
      if (!set) subscribers.set(name, (set = new Set()));
      set.add(sub);
      // Queued behind pending writes: those deliver newer values first, and a
      // subscription that already saw a set value must not get an older one.
      void enqueue(name, () => {
        if (!sub.delivered) deliver(sub, read(name));
      });
      return () => {
        sub.active = false;
        subscribers.get(name)?.delete(sub);
      };
    },
  };
}

/** The application's store over the page's web storage. */
export const jsonStore: JsonStore = createJsonStore();

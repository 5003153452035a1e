// Web storage behind a two-method seam, so the store works (and is tested) where
// the page has no localStorage, and a failing storage can be put in its place.

export interface KeyValueStorage {
  getItem(key: string): string | null;
  /** Throws when the value cannot be stored (for example storage full). */
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export function memoryStorage(initial: Record<string, string> = {}): KeyValueStorage {
  const items = new Map(Object.entries(initial));
  return {
    getItem: (key) => items.get(key) ?? null,
    setItem: (key, value) => void items.set(key, String(value)),
    removeItem: (key) => void items.delete(key),
  };
}

const PROBE_KEY = "store:probe";
let probed: boolean | undefined;

/**
 * Whether the storage keeps what is written, found out once a page: a web
 * view that cannot open its storage folder takes a write without an error
 * and then reads back nothing.
 */
function keeps(storage: KeyValueStorage): boolean {
  if (probed !== undefined) return probed;
  const mark = `${Date.now()}-${Math.random()}`;
  try {
    storage.setItem(PROBE_KEY, mark);
    probed = storage.getItem(PROBE_KEY) === mark;
    storage.removeItem(PROBE_KEY);
  } catch {
    // A full storage throws on the write; that is the store's own error to report.
    probed = true;
  }
  return probed;
}

let fallback: KeyValueStorage | undefined;
// Why the page's storage could not be opened, once that has happened.
let unavailable: string | null = null;
const unavailableListeners = new Set<(reason: string) => void>();

/**
 * The page's persistent web storage, or an in-memory one where there is none
 * (everything kept there is lost at exit: see `onStorageUnavailable`).
 */
export function webStorage(): KeyValueStorage {
  let reason = "the page has no web storage";
  try {
    // The host says so when the web view cannot write its storage folder:
    // the web view then keeps storage in memory, lost at exit.
    const problem =
      typeof window === "undefined"
        ? undefined
        : (window as { __PLOVRIN_STORAGE_PROBLEM__?: unknown }).__PLOVRIN_STORAGE_PROBLEM__;
    if (typeof problem === "string" && problem !== "") {
      reason = problem;
    } else if (typeof window !== "undefined" && window.localStorage) {
      const local = window.localStorage;
      if (keeps(local)) return local;
      reason = "what is written to it cannot be read back";
    }
  } catch (err) {
    // Access itself throws when storage is disabled or cannot be opened.
    reason = err instanceof Error && err.message ? err.message : String(err);
  }
  if (!fallback) {
    fallback = memoryStorage();
    unavailable = reason;
    console.warn("[store] web storage unavailable, keeping settings in memory:", reason);
    for (const listener of [...unavailableListeners]) listener(reason);
  }
  return fallback;
}

/**
 * Calls `listener` with the reason once web storage has turned out not to
 * open (at once when it already has); returns the function that ends it.
 */
export function onStorageUnavailable(listener: (reason: string) => void): () => void {
  if (unavailable !== null) listener(unavailable);
  else unavailableListeners.add(listener);
  return () => void unavailableListeners.delete(listener);
}

/** Reads a key; a storage that cannot be read counts as holding nothing. */
export function readItem(storage: KeyValueStorage, key: string): string | null {
  try {
    return storage.getItem(key);
  } catch {
    return null;
  }
}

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
    if (typeof window !== "undefined" && window.localStorage) return window.localStorage;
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

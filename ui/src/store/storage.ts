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

/** The page's persistent web storage, or an in-memory one where there is none. */
export function webStorage(): KeyValueStorage {
  try {
    if (typeof window !== "undefined" && window.localStorage) return window.localStorage;
  } catch {
    // Access itself can throw when storage is disabled.
  }
  fallback ??= memoryStorage();
  return fallback;
}

/** Reads a key; a storage that cannot be read counts as holding nothing. */
export function readItem(storage: KeyValueStorage, key: string): string | null {
  try {
    return storage.getItem(key);
  } catch {
    return null;
  }
}

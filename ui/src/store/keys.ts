import { readItem, webStorage, type KeyValueStorage } from "./storage";

/** The plain web-storage keys; they bypass JsonStore and its subscribers. */
export const PLAIN_KEYS = {
  activeTabId: "ui:activeTabId",
  sidebarWidth: "ui:sidebarWidth",
  openTabIds: "ui:openTabIds",
  terminalFont: "terminal_font",
  languagePref: "language_pref",
} as const;

export type PlainKey = (typeof PLAIN_KEYS)[keyof typeof PLAIN_KEYS];

/** Reads a plain key; unreadable storage reads as absent. */
export function getPlain(key: PlainKey, storage: KeyValueStorage = webStorage()): string | null {
  return readItem(storage, key);
}

/** Writes a plain key; throws when storage refuses the write. */
export function setPlain(key: PlainKey, value: string, storage = webStorage()): void {
  storage.setItem(key, value);
}

export function removePlain(key: PlainKey, storage = webStorage()): void {
  try {
    storage.removeItem(key);
  } catch {
    // Nothing stored is nothing lost.
  }
}

/** Asynchronous get/set/remove by key over web storage (the language preference uses it). */
export interface PrefStorage {
  get(key: string): Promise<string | null>;
  set(key: string, value: string): Promise<void>;
  remove(key: string): Promise<void>;
}

export function createPrefStorage(storage?: KeyValueStorage): PrefStorage {
  const s = () => storage ?? webStorage();
  return {
    get: async (key) => s().getItem(key),
    set: async (key, value) => s().setItem(key, value),
    remove: async (key) => s().removeItem(key),
  };
}

export const prefStorage: PrefStorage = createPrefStorage();

// Where the relay's refresh token is kept: the keychain (the Secret Service),
// or on a desktop without one the user's private file, through the host's
// account commands; never web storage.
import { accountSecret, keychain } from "../keychain";
import { platform } from "../platform";

/** Where a secret ended up: the keychain, or the user's private file. */
export type SecretPlace = "keychain" | "file";

export interface SecretStore {
  /** The stored text, or null when there is none; rejects when it cannot be read. */
  get(account: string): Promise<string | null>;
  set(account: string, value: string): Promise<void>;
  delete(account: string): Promise<void>;
  /** Where the last successful get or set found or kept the secret (null: not known yet). */
  place?(): SecretPlace | null;
  /** The file the host named when it kept the secret in one. */
  file?(): string | null;
  /** What the host said of an unreadable file it put aside at the last save, if it did. */
  setAside?(): string | null;
}

/**
 * The host's account secrets: the keychain where the desktop has one, else a
 * file only the user can read.
 */
export function accountSecrets(): SecretStore {
  let place: SecretPlace | null = null;
  let file: string | null = null;
  let setAside: string | null = null;
  const noted = (answer: { store?: unknown; path?: unknown; setAside?: unknown } | null) => {
    const where = answer?.store;
    if (where === "keychain" || where === "file") place = where;
    file = place === "file" && typeof answer?.path === "string" ? answer.path : null;
  };
  return {
    async get(account) {
      const answer = await accountSecret.get(account);
      const value = typeof answer?.value === "string" ? answer.value : null;
      if (value !== null) noted(answer);
      return value;
    },
    async set(account, value) {
      const answer = await accountSecret.save(account, value);
      noted(answer);
      // An unreadable file the host put aside: the user is told where.
      setAside = typeof answer?.setAside === "string" ? answer.setAside : null;
    },
    async delete(account) {
      await accountSecret.delete(account);
    },
    place: () => place,
    file: () => file,
    setAside: () => setAside,
  };
}

/** The keychain entries of the host. */
export const keychainSecrets: SecretStore = {
  async get(account) {
    const value = await keychain.get(account);
    return typeof value === "string" ? value : null;
  },
  async set(account, value) {
    await keychain.save(account, value);
  },
  async delete(account) {
    await keychain.delete(account);
  },
};

/** Secrets that last as long as the page (where there is no host: a browser, tests). */
export function memorySecrets(): SecretStore {
  const items = new Map<string, string>();
  return {
    get: async (account) => items.get(account) ?? null,
    set: async (account, value) => void items.set(account, value),
    delete: async (account) => void items.delete(account),
  };
}

const pageSecrets = memorySecrets();

/** The account secrets in the application; the page's own memory elsewhere. */
export const defaultSecrets = (): SecretStore =>
  platform.isDesktop ? accountSecrets() : pageSecrets;

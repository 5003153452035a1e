// Where the relay's refresh token is kept: the keychain (the Secret Service,
// through the host's keychain commands), never web storage.
import { platform } from "../platform";

export interface SecretStore {
  /** The stored text, or null when there is none; rejects when it cannot be read. */
  get(account: string): Promise<string | null>;
  set(account: string, value: string): Promise<void>;
  delete(account: string): Promise<void>;
}

/** The keychain entries of the host. */
export const keychainSecrets: SecretStore = {
  async get(account) {
    const value = await platform.invoke<string | null>("keychain_get", { key: account });
    return typeof value === "string" ? value : null;
  },
  async set(account, value) {
    await platform.invoke("keychain_save", { key: account, value });
  },
  async delete(account) {
    await platform.invoke("keychain_delete", { key: account });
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

/** The keychain in the application; the page's own memory elsewhere. */
export const defaultSecrets = (): SecretStore =>
  platform.isDesktop ? keychainSecrets : pageSecrets;

// The page-lifetime secret cache over the keychain commands, the
// server's keychain accounts, the authType mapping and `resolveServerAuth`.
// Secret values are never logged.
import { keychain } from "../keychain";
import type { AuthMethod, AuthType, PasswordPrompt, ServerAuthInput } from "./types";

export const passwordAccount = (serverId: string) => "server-password-" + serverId;
export const keyAccount = (serverId: string) => "server-key-" + serverId;
export const passphraseAccount = (serverId: string) => "server-passphrase-" + serverId;

/** Account → stored text or null (no entry, or the read failed). Missing: not asked yet. */
export class SecretCache {
  private readonly entries = new Map<string, string | null>();
  private readonly prompted = new Map<string, string>();

  /** The stored text, or null; asks the keychain once per account per page. */
  async getSecret(account: string): Promise<string | null> {
    if (this.entries.has(account)) return this.entries.get(account)!;
    let value: string | null;
    try {
      const answer = await keychain.get(account);
      value = typeof answer === "string" ? answer : null;
    } catch {
      value = null;
    }
    this.entries.set(account, value);
    return value;
  }

  /** Saves; on success the cache holds the value. Fails with `keychain_save`'s error. */
  async saveSecret(account: string, value: string): Promise<void> {
    await keychain.save(account, value);
    this.entries.set(account, value);
  }

  /** Deletes (failure ignored) and drops the cache entry; never fails. */
  async deleteSecret(account: string): Promise<void> {
    await keychain.delete(account).catch(() => {});
    this.entries.delete(account);
  }

  /** The password typed for an "Ask each time" server, kept for the page's life. */
  promptedPassword(serverId: string): string | undefined {
    return this.prompted.get(serverId);
  }

  rememberPassword(serverId: string, password: string): void {
    this.prompted.set(serverId, password);
  }

  /**
   * Drops what is cached for a server (its keychain entries and a typed
   * password): the next connection reads them anew. For a server whose
   * secrets change, or whose last connection failed.
   */
  forgetServer(serverId: string): void {
    for (const account of [passwordAccount, keyAccount, passphraseAccount]) {
      this.entries.delete(account(serverId));
    }
    this.prompted.delete(serverId);
  }

  /** Forgets every entry (tests only; the page's cache is never cleared). */
  clear(): void {
    this.entries.clear();
    this.prompted.clear();
  }
}

/** The page's one cache. */
export const secretCache = new SecretCache();
export const getSecret = (account: string) => secretCache.getSecret(account);
export const saveSecret = (account: string, value: string) =>
  secretCache.saveSecret(account, value);
export const deleteSecret = (account: string) => secretCache.deleteSecret(account);
export const forgetServerCredentials = (serverId: string) => secretCache.forgetServer(serverId);

/** "password" | "passwordPrompt" | "privateKey"; "key" → "privateKey"; else "password". */
export function normalizeAuthType(authType: string | null | undefined): AuthType {
  switch (authType) {
    case "passwordPrompt":
      return "passwordPrompt";
    case "privateKey":
    case "key":
      return "privateKey";
    default:
      return "password";
  }
}

export const PASSWORD_PROMPT_MISSING = "Password prompt not initialized";

let defaultPrompt: PasswordPrompt | null = null;
const serverPrompts = new Map<string, PasswordPrompt>();
const pendingPrompts = new Map<string, Promise<string | null>>();

/** Registers the page's password prompt for every server (null removes it). */
export function setPasswordPrompt(prompt: PasswordPrompt | null): void {
  defaultPrompt = prompt;
}

/** Registers a prompt for one server (before the page's prompt); returns its removal. */
export function registerPasswordPrompt(serverId: string, prompt: PasswordPrompt): () => void {
  serverPrompts.set(serverId, prompt);
  return () => {
    if (serverPrompts.get(serverId) === prompt) serverPrompts.delete(serverId);
  };
}

/**
 * The `AuthMethod` for a saved server, or null when the needed secret is not
 * stored (or the prompt gives no password): then do not connect. Fails only
 * for "passwordPrompt" without a registered prompt, with
 * "Password prompt not initialized".
 */
export async function resolveServerAuth(
  server: ServerAuthInput,
  cache: SecretCache = secretCache,
): Promise<AuthMethod | null> {
  switch (normalizeAuthType(server.authType)) {
    case "password": {
      const password = await cache.getSecret(passwordAccount(server.id));
      return password ? { Password: password } : null;
    }
    case "privateKey": {
      const key = await cache.getSecret(keyAccount(server.id));
      if (!key) return null;
      const passphrase = await cache.getSecret(passphraseAccount(server.id));
      return { PrivateKey: { key, passphrase: passphrase ?? null } };
    }
    case "passwordPrompt": {
      const known = cache.promptedPassword(server.id);
      if (known) return { Password: known };
      const prompt = serverPrompts.get(server.id) ?? defaultPrompt;
      if (!prompt) throw PASSWORD_PROMPT_MISSING;
      // A second request while the user is being asked shares that question
      // instead of replacing the dialog under the user's typing.
      let asking = pendingPrompts.get(server.id);
      if (!asking) {
        asking = prompt({
          id: server.id,
          host: server.host,
          username: server.username,
          ...(server.name !== undefined ? { name: server.name } : {}),
          ...(server.refused ? { refused: true } : {}),
        }).finally(() => pendingPrompts.delete(server.id));
        pendingPrompts.set(server.id, asking);
      }
      const password = await asking;
      if (!password) return null;
      cache.rememberPassword(server.id, password);
      return { Password: password };
    }
  }
}

// The interface's typed client of the host's secret commands: the keychain
// entries (`keychain_*`) and the account secrets (`account_secret_*`, the
// keychain or, on a desktop without one, the user's private file). Every call
// goes through `platform`; no other module names these commands. Failures
// reject with the native command's error text. Values are never logged.
import { platform } from "../platform";

/** Keychain entries by key. */
export const keychain = {
  /** The stored text, or null when there is no entry. */
  get: (key: string) => platform.invoke<string | null>("keychain_get", { key }),
  save: (key: string, value: string) => platform.invoke<void>("keychain_save", { key, value }),
  delete: (key: string) => platform.invoke<void>("keychain_delete", { key }),
};

/** What the account commands answer: the value (get) and where it is kept. */
export interface AccountSecretAnswer {
  value?: unknown;
  store?: unknown;
  /** The private file, where the value is kept there. */
  path?: unknown;
  /** What the host put aside as unreadable, said for the user. */
  setAside?: unknown;
}

/** Account secrets by key: the keychain where there is one, else a private file. */
export const accountSecret = {
  get: (key: string) => platform.invoke<AccountSecretAnswer | null>("account_secret_get", { key }),
  save: (key: string, value: string) =>
    platform.invoke<AccountSecretAnswer | null>("account_secret_save", { key, value }),
  delete: (key: string) => platform.invoke<void>("account_secret_delete", { key }),
};

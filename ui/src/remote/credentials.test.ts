// The secret cache and resolveServerAuth over a platform that records the
// keychain calls (the pure mapping; the real-bridge test connects with it).
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { nativePlatform, setPlatform } from "../platform";
import { fakePlatform, type FakePlatform } from "../platform/testing/fakePlatform";
import {
  SecretCache,
  normalizeAuthType,
  registerPasswordPrompt,
  resolveServerAuth,
  setPasswordPrompt,
} from "./index";

let fake: FakePlatform;
let store: Map<string, string>;
let failing: Set<string>;

beforeEach(() => {
  fake = fakePlatform();
  store = new Map();
  failing = new Set();
  fake.handle("keychain_get", (a) => {
    if (failing.has(a.key as string)) throw "Keyring error: locked";
    return store.get(a.key as string) ?? null;
  });
  fake.handle("keychain_save", (a) => {
    if (a.value === "refuse") throw "Failed to save: no";
    store.set(a.key as string, a.value as string);
    return null;
  });
  fake.handle("keychain_delete", (a) => {
    store.delete(a.key as string);
    throw "Failed to delete: whatever";
  });
  setPlatform(fake);
});
afterEach(() => {
  setPlatform(nativePlatform);
  setPasswordPrompt(null);
});

const server = (authType: string | undefined, id = "server-1") => ({
  id,
  authType,
  host: "h",
  username: "u",
});

describe("normalizeAuthType", () => {
  it("maps the stored values", () => {
    expect(normalizeAuthType("password")).toBe("password");
    expect(normalizeAuthType("passwordPrompt")).toBe("passwordPrompt");
    expect(normalizeAuthType("privateKey")).toBe("privateKey");
    expect(normalizeAuthType("key")).toBe("privateKey");
    expect(normalizeAuthType("Key")).toBe("password");
    expect(normalizeAuthType(undefined)).toBe("password");
    expect(normalizeAuthType(null)).toBe("password");
  });
});

describe("resolveServerAuth", () => {
  it("password: the stored password; empty or missing gives null", async () => {
    store.set("server-password-server-1", "pw");
    expect(await resolveServerAuth(server("password"), new SecretCache())).toEqual({
      Password: "pw",
    });
    expect(await resolveServerAuth(server("whatever"), new SecretCache())).toEqual({
      Password: "pw",
    });
    store.set("server-password-server-1", "");
    expect(await resolveServerAuth(server(undefined), new SecretCache())).toBeNull();
    expect(await resolveServerAuth(server("password", "server-2"), new SecretCache())).toBeNull();
    expect(fake.callsOf("keychain_get").at(-1)).toEqual({ key: "server-password-server-2" });
  });

  it("key: the key with its passphrase, or null passphrase; no key gives null", async () => {
    const cache = new SecretCache();
    expect(await resolveServerAuth(server("key"), cache)).toBeNull();
    expect(fake.callsOf("keychain_get")).toEqual([{ key: "server-key-server-1" }]);
    store.set("server-key-server-2", "KEY");
    expect(await resolveServerAuth(server("privateKey", "server-2"), cache)).toEqual({
      PrivateKey: { key: "KEY", passphrase: null },
    });
    store.set("server-key-server-3", "KEY3");
    store.set("server-passphrase-server-3", "pp");
    expect(await resolveServerAuth(server("key", "server-3"), cache)).toEqual({
      PrivateKey: { key: "KEY3", passphrase: "pp" },
    });
  });

  it("passwordPrompt: fails without a prompt; asks the prompt with id, host and user", async () => {
    await expect(resolveServerAuth(server("passwordPrompt"), new SecretCache())).rejects.toBe(
      "Password prompt not initialized",
    );
    const asked: unknown[] = [];
    setPasswordPrompt(async (s) => {
      asked.push(s);
      return "typed";
    });
    expect(await resolveServerAuth(server("passwordPrompt"), new SecretCache())).toEqual({
      Password: "typed",
    });
    expect(asked).toEqual([{ id: "server-1", host: "h", username: "u" }]);
    const off = registerPasswordPrompt("server-1", async () => null);
    expect(await resolveServerAuth(server("passwordPrompt"), new SecretCache())).toBeNull();
    off();
    expect(await resolveServerAuth(server("passwordPrompt"), new SecretCache())).toEqual({
      Password: "typed",
    });
    expect(fake.callsOf("keychain_get")).toEqual([]);
  });
});

describe("typed passwords", () => {
  it("an answer is kept for the page's life; a cancel is not; forgetting the server asks again", async () => {
    const answers = [null, "typed-1", "typed-2"];
    let asked = 0;
    setPasswordPrompt(async () => answers[asked++]);
    const cache = new SecretCache();
    const s = server("passwordPrompt");
    expect(await resolveServerAuth(s, cache)).toBeNull();
    expect(await resolveServerAuth(s, cache)).toEqual({ Password: "typed-1" });
    expect(await resolveServerAuth(s, cache)).toEqual({ Password: "typed-1" });
    expect(asked).toBe(2);
    cache.forgetServer("server-1");
    expect(await resolveServerAuth(s, cache)).toEqual({ Password: "typed-2" });
    expect(asked).toBe(3);
  });

  it("a second request while the user is asked shares the one question", async () => {
    let answer!: (text: string) => void;
    let asked = 0;
    setPasswordPrompt(() => {
      asked++;
      return new Promise((resolve) => (answer = resolve));
    });
    const cache = new SecretCache();
    const s = server("passwordPrompt");
    const first = resolveServerAuth(s, cache);
    const second = resolveServerAuth(s, cache);
    await Promise.resolve();
    answer("typed");
    expect(await Promise.all([first, second])).toEqual([
      { Password: "typed" },
      { Password: "typed" },
    ]);
    expect(asked).toBe(1);
  });
});

describe("SecretCache", () => {
  it("asks the keychain once per account, null and failures included", async () => {
    const cache = new SecretCache();
    failing.add("a");
    expect(await cache.getSecret("a")).toBeNull();
    failing.delete("a");
    store.set("a", "now there");
    expect(await cache.getSecret("a")).toBeNull();
    expect(await cache.getSecret("b")).toBeNull();
    expect(await cache.getSecret("b")).toBeNull();
    expect(fake.callsOf("keychain_get")).toEqual([{ key: "a" }, { key: "b" }]);
  });

  it("save sets the entry only on success; delete drops it so the next read asks again", async () => {
    const cache = new SecretCache();
    store.set("k", "old");
    expect(await cache.getSecret("k")).toBe("old");
    await expect(cache.saveSecret("k", "refuse")).rejects.toBe("Failed to save: no");
    expect(await cache.getSecret("k")).toBe("old");
    await cache.saveSecret("k", "new");
    expect(await cache.getSecret("k")).toBe("new");
    expect(fake.callsOf("keychain_get").length).toBe(1);
    await cache.deleteSecret("k"); // its failure is ignored
    expect(await cache.getSecret("k")).toBeNull();
    expect(fake.callsOf("keychain_get").length).toBe(2);
    expect(fake.callsOf("keychain_save")).toEqual([
      { key: "k", value: "refuse" },
      { key: "k", value: "new" },
    ]);
  });
});

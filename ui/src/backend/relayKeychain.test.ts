// The relay session's refresh token in the real keychain: the bridge runs
// inside a private session bus with gnome-keyring
// (tests/keychain/run_with_keyring.sh), and the relay is the real server.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { nativePlatform, setPlatform } from "../platform";
import type { BridgePlatform } from "../platform/testing/bridgePlatform";
import { startKeyringBridge } from "../platform/testing/keyringBridge";
import { memoryStorage } from "../store";
import { createRelayBackend } from "./relay";
import { startRelay, type RelayProcess } from "./testing/relay";
import { canRunHere } from "../testing/available";

const canRun = canRunHere("relay keychain test", "relay", "bridge", "keyring");

describe.skipIf(!canRun)("the relay session in the real keychain", () => {
  let bridge: BridgePlatform;
  let relay: RelayProcess;

  beforeAll(async () => {
    relay = await startRelay();
    bridge = await startKeyringBridge();
    setPlatform(bridge);
  }, 30_000);

  afterAll(async () => {
    setPlatform(nativePlatform);
    await bridge?.close();
    await relay?.dispose();
  }, 30_000);

  const account = () => `relay-refresh-token:${relay.url}`;
  const inKeychain = () => bridge.invoke<string | null>("keychain_get", { key: account() });
  // The keychain is written in the background: waits until it holds something other than `old`.
  async function keptOtherThan(old: string | null): Promise<string> {
    let value: string | null = old;
    const read = async () => (value = await inKeychain());
    await read();
    while (value === old || value === null) {
      await new Promise((r) => setTimeout(r, 20));
      await read();
    }
    return value;
  }
  const refreshWith = (refreshToken: string) =>
    fetch(`${relay.url}/auth/refresh`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ refreshToken }),
    });

  it("keeps the refresh token in the keychain only, and the rotated one after each refresh", async () => {
    const storage = memoryStorage();
    const key = `relay:authUser:${relay.url}`;
    const { uid } = await createRelayBackend({ url: relay.url, storage }).signInAnonymously();
    expect(JSON.parse(storage.getItem(key)!)).toEqual({ uid });
    const first = await keptOtherThan(null);

    // A later start reads it from the keychain and gets a new one.
    const later = createRelayBackend({ url: relay.url, storage });
    await later.getIdToken();
    const second = await keptOtherThan(first);
    await later.getIdToken(true);
    await keptOtherThan(second);
    // The first was retired when its successor was used.
    expect((await refreshWith(first)).status).toBe(401);
    expect(JSON.parse(storage.getItem(key)!)).toEqual({ uid });
  });

  it("moves a refresh token kept in web storage into the keychain and out of web storage", async () => {
    await bridge.invoke("keychain_delete", { key: account() });
    const signedIn = await (await fetch(`${relay.url}/auth/anonymous`, { method: "POST" })).json();
    const key = `relay:authUser:${relay.url}`;
    const storage = memoryStorage({
      [key]: JSON.stringify({ uid: signedIn.uid, refreshToken: signedIn.refreshToken }),
    });
    const backend = createRelayBackend({ url: relay.url, storage });
    await expect(backend.getIdToken()).resolves.toEqual(expect.any(String));
    expect(JSON.parse(storage.getItem(key)!)).toEqual({ uid: signedIn.uid });
    // Moved in, then replaced by the rotated one.
    await keptOtherThan(signedIn.refreshToken);
    // The next start finds the user through the keychain alone.
    const next = createRelayBackend({ url: relay.url, storage });
    await next.getIdToken(true);
    expect((await next.signInAnonymously()).uid).toBe(signedIn.uid);
  });
});

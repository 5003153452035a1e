// The pool's credentials from the real keychain: the bridge runs inside a
// private session bus with gnome-keyring (tests/keychain/run_with_keyring.sh),
// secrets are saved and read back through the page's cache and a fresh one,
// and the resolved private key connects to a real sshd.
import { chmodSync, existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { nativePlatform, setPlatform } from "../platform";
import {
  bridgeAvailable,
  bridgeBinary,
  startBridgePlatform,
  type BridgePlatform,
} from "../platform/testing/bridgePlatform";
import { startSshd, sshdAvailable, type SshdFixture } from "./testing/sshd";
import {
  SecretCache,
  SshConnectionPool,
  keyAccount,
  passphraseAccount,
  passwordAccount,
  resolveServerAuth,
} from "./index";

const runner = resolve(import.meta.dirname, "../../../tests/keychain/run_with_keyring.sh");
const keyringTools = [
  "/usr/bin/dbus-run-session",
  "/usr/bin/gnome-keyring-daemon",
  "/usr/bin/gdbus",
];
const canRun =
  bridgeAvailable() &&
  sshdAvailable() &&
  existsSync(runner) &&
  keyringTools.every((t) => existsSync(t));
if (!canRun) {
  console.warn(
    "[remote keychain test] skipped: needs plovrin-bridge, sshd (as root), dbus-run-session, gnome-keyring-daemon and gdbus",
  );
}

describe.skipIf(!canRun)("server credentials from the real keychain", () => {
  let sshd: SshdFixture;
  let bridge: BridgePlatform;
  let wrapperDir: string;

  beforeAll(async () => {
    sshd = await startSshd();
    wrapperDir = mkdtempSync(join(tmpdir(), "plvr-keyring-bridge-"));
    const wrapper = join(wrapperDir, "bridge-with-keyring");
    writeFileSync(
      wrapper,
      `#!/bin/sh\nexec ${JSON.stringify(runner)} ${JSON.stringify(bridgeBinary())}\n`,
    );
    chmodSync(wrapper, 0o755);
    const saved = process.env.PLOVRIN_BRIDGE;
    process.env.PLOVRIN_BRIDGE = wrapper;
    try {
      bridge = startBridgePlatform({ HOME: sshd.clientHome });
    } finally {
      if (saved === undefined) delete process.env.PLOVRIN_BRIDGE;
      else process.env.PLOVRIN_BRIDGE = saved;
    }
    setPlatform(bridge);
    // the keyring comes up inside the wrapper: wait until it answers
    const deadline = Date.now() + 15_000;
    for (;;) {
      const ok = await bridge
        .invoke("keychain_get", { key: "probe" })
        .then(() => true)
        .catch(() => false);
      if (ok) break;
      if (Date.now() > deadline) throw new Error("the keychain did not answer");
      await new Promise((r) => setTimeout(r, 100));
    }
  }, 30_000);

  afterAll(async () => {
    setPlatform(nativePlatform);
    await bridge?.close();
    await sshd?.stop();
    if (wrapperDir) rmSync(wrapperDir, { recursive: true, force: true });
  }, 30_000);

  it("saves a key server's secrets, resolves them anew and connects with them", async () => {
    const writer = new SecretCache();
    await writer.saveSecret(keyAccount("server-21"), sshd.encryptedKey);
    await writer.saveSecret(passphraseAccount("server-21"), sshd.keyPassphrase);

    const reader = new SecretCache(); // a fresh page: reads the keychain
    const server = { id: "server-21", authType: "key", host: sshd.host, username: sshd.username };
    const auth = await resolveServerAuth(server, reader);
    expect(auth).toEqual({
      PrivateKey: { key: sshd.encryptedKey, passphrase: sshd.keyPassphrase },
    });

    const pool = new SshConnectionPool();
    const client = await pool.getOrConnect("server-21", sshd.host, sshd.port, sshd.username, auth!);
    try {
      expect(await client.exec("echo from-keychain")).toBe("from-keychain\n");
      expect(pool.getConnectedIds()).toEqual(new Set(["server-21"]));
    } finally {
      await pool.disconnectClient("server-21");
    }
  });

  it("a password server without a stored password resolves to null; delete makes the next read ask again", async () => {
    const cache = new SecretCache();
    const server = {
      id: "server-22",
      authType: "password",
      host: sshd.host,
      username: sshd.username,
    };
    expect(await resolveServerAuth(server, cache)).toBeNull();
    // written behind the cache's back: this page does not see it
    await new SecretCache().saveSecret(passwordAccount("server-22"), "pw-22");
    expect(await resolveServerAuth(server, cache)).toBeNull();
    expect(await resolveServerAuth(server, new SecretCache())).toEqual({ Password: "pw-22" });
    await cache.deleteSecret(passwordAccount("server-22"));
    expect(await cache.getSecret(passwordAccount("server-22"))).toBeNull();
    // a key without a passphrase is sent with passphrase null
    await cache.saveSecret(keyAccount("server-23"), sshd.privateKey);
    expect(
      await resolveServerAuth(
        { id: "server-23", authType: "privateKey", host: sshd.host, username: sshd.username },
        new SecretCache(),
      ),
    ).toEqual({ PrivateKey: { key: sshd.privateKey, passphrase: null } });
  });
});

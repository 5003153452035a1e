// The pool's credentials from the real keychain: the bridge runs inside a
// private session bus with gnome-keyring (tests/keychain/run_with_keyring.sh),
// secrets are saved and read back through the page's cache and a fresh one,
// and the resolved private key connects to a real sshd.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { nativePlatform, setPlatform } from "../platform";
import type { BridgePlatform } from "../platform/testing/bridgePlatform";
import { startKeyringBridge } from "../platform/testing/keyringBridge";
import { startSshd, type SshdFixture } from "./testing/sshd";
import {
  SecretCache,
  SshConnectionPool,
  keyAccount,
  passphraseAccount,
  passwordAccount,
  resolveServerAuth,
} from "./index";
import { canRunHere } from "../testing/available";

const canRun = canRunHere("remote keychain test", "bridge", "keyring", "sshd");

describe.skipIf(!canRun)("server credentials from the real keychain", () => {
  let sshd: SshdFixture;
  let bridge: BridgePlatform;

  beforeAll(async () => {
    sshd = await startSshd();
    bridge = await startKeyringBridge({ HOME: sshd.clientHome });
    setPlatform(bridge);
  }, 30_000);

  afterAll(async () => {
    setPlatform(nativePlatform);
    await bridge?.close();
    await sshd?.stop();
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

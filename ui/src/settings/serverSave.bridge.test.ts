// Saving a server from the form while the workspace follows the saved list:
// the real keychain (gnome-keyring on a private bus), the real native half and
// a real sshd with password login, whose log counts the failed attempts.
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { nativePlatform, setPlatform } from "../platform";
import type { BridgePlatform } from "../platform/testing/bridgePlatform";
import { startKeyringBridge } from "../platform/testing/keyringBridge";
import {
  forgetServerCredentials,
  resolveServerAuth,
  secretCache,
  SshConnectionPool,
} from "../remote";
import { recordingPlatform } from "../platform/testing/fakePlatform";
import { SshClient } from "../remote";
import { PASSWORD_USER, startSshd, type SshdFixture } from "../remote/testing/sshd";
import { createJsonStore, memoryStorage, readServers, SERVERS_ENTRY } from "../store";
import { WorkspaceController } from "../workspace/state/controller";
import { saveServer } from "./servers";
import { canRunHere } from "../testing/available";

const canRun = canRunHere("server save test", "bridge", "keyring", "sshd");

const wait = { timeout: 10_000, interval: 25 };

describe.skipIf(!canRun)("saving a server while the workspace follows the list", () => {
  let sshd: SshdFixture;
  let bridge: BridgePlatform;

  beforeAll(async () => {
    sshd = await startSshd({ passwords: true });
    bridge = await startKeyringBridge({ HOME: sshd.clientHome });
    setPlatform(bridge);
    vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.spyOn(console, "debug").mockImplementation(() => {});
  }, 30_000);

  afterAll(async () => {
    secretCache.clear();
    setPlatform(nativePlatform);
    await bridge?.close();
    await sshd?.stop();
    vi.restoreAllMocks();
  }, 30_000);

  /** The workspace following the saved list of a store of its own, as the app's is. */
  function followingWorkspace() {
    const store = createJsonStore(memoryStorage());
    const pool = new SshConnectionPool();
    const ws = new WorkspaceController({
      pool,
      resolveAuth: (server) => resolveServerAuth(server),
      forgetAuth: forgetServerCredentials,
    });
    ws.start();
    const off = store.subscribe(SERVERS_ENTRY, (value) => ws.setServers(readServers(value)));
    return {
      store,
      pool,
      async end(serverId: string) {
        off();
        ws.dispose();
        await pool.disconnectClient(serverId);
      },
    };
  }
  const fields = (name: string) => ({
    name,
    host: sshd.host,
    port: String(sshd.port),
    username: PASSWORD_USER.name,
    authType: "password" as const,
  });
  const secrets = (password: string) => ({
    authType: "password" as const,
    password,
    keyText: "",
    passphrase: "",
  });

  it("a new server connects with its saved password; a corrected one is tried once more, with the new password", async () => {
    const { store, pool, end } = followingWorkspace();
    const failures = () => sshd.log().split("Failed password").length - 1;
    try {
      // A wrong password first: the new server is tried with it, once.
      await saveServer("server-77", fields("pw-server"), secrets("wrong-pw"), false, store);
      await vi.waitFor(() => expect(failures()).toBe(1), wait);
      await saveServer(
        "server-77",
        fields("pw-server"),
        secrets(PASSWORD_USER.password),
        true,
        store,
      );
      await vi.waitFor(() => expect(pool.getClient("server-77")).toBeDefined(), wait);
      expect(failures()).toBe(1);
    } finally {
      await end("server-77");
    }
  }, 30_000);
  it("a password corrected while the wrong one is still connecting is the one that connects", async () => {
    // The first connect is held back, so the corrected save comes while it is in flight.
    let held = 0;
    const rec = recordingPlatform(bridge, {}, (cmd) =>
      cmd === "ssh_connect" && held++ === 0 ? new Promise((r) => setTimeout(r, 800)) : undefined,
    );
    setPlatform(rec);
    const { store, pool, end } = followingWorkspace();
    try {
      await saveServer("server-78", fields("pw-server-2"), secrets("wrong-pw"), false, store);
      await vi.waitFor(() => expect(rec.callsOf("ssh_connect")).toHaveLength(1), wait);
      await saveServer(
        "server-78",
        fields("pw-server-2"),
        secrets(PASSWORD_USER.password),
        true,
        store,
      );
      await vi.waitFor(() => expect(pool.getClient("server-78")).toBeDefined(), wait);
    } finally {
      await end("server-78");
      setPlatform(bridge);
    }
  }, 30_000);

  it("a password login's tmux is this server's own, not one in /tmp shared with other tests", async () => {
    const client = new SshClient();
    await client.connect(
      sshd.host,
      sshd.port,
      PASSWORD_USER.name,
      {
        Password: PASSWORD_USER.password,
      },
      "server-79",
    );
    try {
      await client.exec("tmux new-session -d -s own-79");
      // The fixture reaches it (and its stop ends it) through its own directory.
      expect(sshd.tmux("list-sessions", "-F", "#{session_name}")).toContain("own-79");
    } finally {
      await client.disconnect();
    }
  }, 30_000);
});

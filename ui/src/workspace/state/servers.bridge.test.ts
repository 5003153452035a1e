// The saved server list and the user's disconnects against the real pool,
// client, native half and sshd: the latest list and the latest action win.
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { nativePlatform, setPlatform } from "../../platform";
import { startBridgePlatform, type BridgePlatform } from "../../platform/testing/bridgePlatform";
import { SshConnectionPool, type AuthMethod } from "../../remote";
import { recordingPlatform, type RecordingPlatform } from "../../platform/testing/fakePlatform";
import { startSshd, type SshdFixture } from "../../remote/testing/sshd";
import { WorkspaceController } from "./controller";
import { FakeTerminal, server } from "./testing/fakes";
import { canRunHere } from "../../testing/available";

const canRun = canRunHere("workspace server tests", "bridge", "sshd");

const wait = { timeout: 10_000, interval: 25 };
const pause = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

describe.skipIf(!canRun)(
  "the server list over the real bridge and sshd",
  { timeout: 20_000 },
  () => {
    let sshd: SshdFixture;
    let bridge: BridgePlatform;
    let rec: RecordingPlatform;
    let ws: WorkspaceController;
    let pool: SshConnectionPool;
    let slowConnect = 0;

    beforeAll(async () => {
      sshd = await startSshd();
      bridge = startBridgePlatform({ HOME: sshd.clientHome });
      rec = recordingPlatform(bridge, {}, (cmd) =>
        cmd === "ssh_connect" && slowConnect > 0 ? pause(slowConnect) : undefined,
      );
      setPlatform(rec);
      vi.spyOn(console, "debug").mockImplementation(() => {});
      vi.spyOn(console, "warn").mockImplementation(() => {});
    }, 30_000);

    afterAll(async () => {
      setPlatform(nativePlatform);
      await bridge?.close();
      await sshd?.stop();
      vi.restoreAllMocks();
    }, 30_000);

    const record = (id: string) =>
      server(id, { host: sshd.host, port: sshd.port, username: sshd.username });

    function workspace() {
      const auth: AuthMethod = { PrivateKey: { key: sshd.privateKey, passphrase: null } };
      pool = new SshConnectionPool();
      ws = new WorkspaceController({ pool, resolveAuth: async () => auth });
      ws.setTerminal(new FakeTerminal());
      ws.start();
      rec.calls.length = 0;
    }

    afterEach(async () => {
      slowConnect = 0;
      ws.dispose();
      for (const id of ["server-1", "server-2"]) await pool.disconnectClient(id);
    });

    it('an "Ask each time" password the server refuses is asked for again, saying so', async () => {
      const asked: { refused?: boolean }[] = [];
      const key: AuthMethod = { PrivateKey: { key: sshd.privateKey, passphrase: null } };
      pool = new SshConnectionPool();
      // The first answer is a password the server refuses; the next one it takes.
      ws = new WorkspaceController({
        pool,
        resolveAuth: async (server) => {
          asked.push({ refused: server.refused });
          return asked.length === 1 ? { Password: "wrong" } : key;
        },
      });
      ws.setTerminal(new FakeTerminal());
      ws.start();
      ws.setServers([{ ...record("server-1"), authType: "passwordPrompt" }]);
      await vi.waitFor(
        () => expect(ws.snapshot.connectedServerIds.has("server-1")).toBe(true),
        wait,
      );
      expect(asked).toEqual([{ refused: undefined }, { refused: true }]);
      expect(rec.callsOf("ssh_connect")).toHaveLength(2);
    });

    it("a server deleted from the list is disconnected and polled no more", async () => {
      workspace();
      ws.setServers([record("server-1")]);
      await vi.waitFor(
        () => expect(ws.snapshot.connectedServerIds.has("server-1")).toBe(true),
        wait,
      );
      await vi.waitFor(() => expect(rec.callsOf("ssh_exec").length).toBeGreaterThan(3), wait);
      ws.setServers([]);
      await vi.waitFor(() => expect(rec.callsOf("ssh_disconnect")).toHaveLength(1), wait);
      expect(pool.getClient("server-1")).toBeUndefined();
      const execs = rec.callsOf("ssh_exec").length;
      await pause(1500);
      expect(rec.callsOf("ssh_exec")).toHaveLength(execs);
    });

    it("Disconnect during an in-flight connect leaves the server disconnected", async () => {
      workspace();
      slowConnect = 500;
      ws.setServers([record("server-1")]);
      await vi.waitFor(() => expect(rec.callsOf("ssh_connect")).toHaveLength(1), wait);
      await ws.forgetServer("server-1");
      await vi.waitFor(() => expect(rec.callsOf("ssh_disconnect")).toHaveLength(1), wait);
      await pause(300);
      expect(pool.getClient("server-1")).toBeUndefined();
      expect(ws.snapshot.connectedServerIds.size).toBe(0);
    });

    it("the automatic connection takes each next server from the latest list", async () => {
      workspace();
      slowConnect = 500;
      ws.setServers([record("server-1"), record("server-2")]);
      await vi.waitFor(() => expect(rec.callsOf("ssh_connect")).toHaveLength(1), wait);
      // server-2 is deleted while server-1 still connects: it is never connected.
      ws.setServers([record("server-1")]);
      await vi.waitFor(
        () => expect(ws.snapshot.connectedServerIds).toEqual(new Set(["server-1"])),
        wait,
      );
      await pause(800);
      expect(rec.callsOf("ssh_connect")).toHaveLength(1);
      expect(pool.getClient("server-2")).toBeUndefined();
    });
  },
);

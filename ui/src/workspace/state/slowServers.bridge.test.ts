// Servers that stop answering, over the real native half and real sshd
// processes (each with sshd's default MaxSessions): a server whose tmux is
// stopped keeps its tabs and says so while the channels and processes it
// is asked for stay few; a server whose connection is stopped holds up
// neither another server's discovery nor the automatic connection.
import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { nativePlatform, setPlatform } from "../../platform";
import { startBridgePlatform, type BridgePlatform } from "../../platform/testing/bridgePlatform";
import { recordingPlatform, type RecordingPlatform } from "../../platform/testing/fakePlatform";
import { SshConnectionPool, type AuthMethod } from "../../remote";
import { startSshd, type SshdFixture } from "../../remote/testing/sshd";
import { canRunHere } from "../../testing/available";
import { WorkspaceController } from "./controller";
import { DISCOVERY_INTERVAL_MS } from "./discovery";
import { FakeTerminal, server } from "./testing/fakes";
import { wait } from "./testing/bridgeWorkspace";

const canRun = canRunHere("slow server tests", "bridge", "sshd");

/**
 * The processes under the server's sshd listener: each connection's sshd
 * processes and everything its sessions run. Read from /proc, so that it
 * works while the server's tmux is stopped.
 */
function sessionProcesses(listener: number): string[] {
  const parent = new Map<number, number>();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      parent.set(Number(name), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {
      // gone meanwhile
    }
  }
  const under = (pid: number): boolean => {
    for (let p = parent.get(pid); p !== undefined && p > 1; p = parent.get(p)) {
      if (p === listener) return true;
    }
    return false;
  };
  return [...parent.keys()].filter(under).map((pid) => {
    try {
      return readFileSync(`/proc/${pid}/cmdline`, "utf8").replace(/\0/g, " ").trim();
    } catch {
      return "(gone)";
    }
  });
}

/** The server's sshd listener, a child of this test process. */
const listenerOf = (sshd: SshdFixture) =>
  Number(
    execFileSync(
      "pgrep",
      ["-P", String(process.pid), "-f", `sshd -D -e -f ${sshd.dir}/sshd_config`],
      {
        encoding: "utf8",
      },
    ).trim(),
  );

const tmuxPidOf = (sshd: SshdFixture) =>
  Number(sshd.tmux("display-message", "-p", "#{pid}").trim());

interface Setup {
  servers: SshdFixture[];
  bridge: BridgePlatform;
  rec: RecordingPlatform;
  ws: WorkspaceController;
  pool: SshConnectionPool;
  stop(): Promise<void>;
}

async function startWorkspace(count: number): Promise<Setup> {
  const servers: SshdFixture[] = [];
  for (let i = 0; i < count; i++) servers.push(await startSshd());
  for (const sshd of servers) {
    sshd.tmux("new-session", "-d", "-s", "work", "-x", "100", "-y", "30");
    sshd.tmux("new-window", "-d", "-t", "=work:");
  }
  const bridge = startBridgePlatform({ HOME: servers[0].clientHome, TMUX: "" });
  const rec = recordingPlatform(bridge, {});
  setPlatform(rec);
  vi.spyOn(console, "debug").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  const auth = new Map<string, AuthMethod>(
    servers.map((s, i) => [
      `server-${i + 1}`,
      { PrivateKey: { key: s.privateKey, passphrase: null } },
    ]),
  );
  const pool = new SshConnectionPool();
  const ws = new WorkspaceController({ pool, resolveAuth: async (s) => auth.get(s.id) ?? null });
  const terminal = new FakeTerminal();
  ws.setTerminal(terminal);
  ws.start();
  ws.setServers(
    servers.map((s, i) =>
      server(`server-${i + 1}`, { host: s.host, port: s.port, username: s.username }),
    ),
  );
  return {
    servers,
    bridge,
    rec,
    ws,
    pool,
    async stop() {
      ws.dispose();
      for (let i = 0; i < servers.length; i++) await pool.disconnectClient(`server-${i + 1}`);
      setPlatform(nativePlatform);
      await bridge.close();
      for (const sshd of servers) await sshd.stop();
      vi.restoreAllMocks();
    },
  };
}

const sshTabIds = (ws: WorkspaceController, serverId: string) =>
  ws.snapshot.tabs.filter((t) => t.type === "ssh" && t.serverId === serverId).map((t) => t.id);

describe.skipIf(!canRun)("a server whose tmux is stopped", () => {
  let setup: Setup;
  let sshd: SshdFixture;

  beforeAll(async () => {
    setup = await startWorkspace(1);
    sshd = setup.servers[0];
  }, 30_000);
  afterAll(() => setup?.stop(), 30_000);

  it("is asked through one control client that changes no window's size", async () => {
    const { ws } = setup;
    await vi.waitFor(() => expect(sshTabIds(ws, "server-1")).toHaveLength(2), wait);
    const clients = () =>
      sshd
        .tmux("list-clients", "-F", "#{client_flags}")
        .split("\n")
        .filter((l) => l !== "");
    await vi.waitFor(() => expect(clients()).toHaveLength(1), wait);
    expect(clients()[0]).toMatch(/control-mode.*ignore-size.*no-output/);
    expect(
      sshd.tmux("display-message", "-p", "-t", "=work:", "#{window_width}x#{window_height}").trim(),
    ).toBe("100x30");
  });

  it("keeps its tabs and says it is not answering, opening next to no channels; all comes back", async () => {
    const { ws, rec } = setup;
    const tabs = sshTabIds(ws, "server-1");
    const opened = () => rec.callsOf("ssh_exec").length + rec.callsOf("ssh_open_shell").length;
    const before = opened();
    const tmuxPid = tmuxPidOf(sshd);
    process.kill(tmuxPid, "SIGSTOP");
    const listener = listenerOf(sshd);
    let most: string[] = [];
    try {
      const until = Date.now() + 30_000;
      while (Date.now() < until) {
        const now = sessionProcesses(listener);
        if (now.length > most.length) most = now;
        expect(sshTabIds(ws, "server-1")).toEqual(tabs);
        await new Promise((r) => setTimeout(r, 250));
      }
      expect(ws.snapshot.silentServers).toEqual(new Set(["server-1"]));
    } finally {
      process.kill(tmuxPid, "SIGCONT");
    }
    // The connection's two sshd processes, the control client and at most a
    // one-off command or two, not one more a second.
    expect(most.length, most.join("\n")).toBeLessThanOrEqual(6);
    expect(opened() - before).toBeLessThanOrEqual(4);
    await vi.waitFor(() => expect(ws.snapshot.silentServers).toEqual(new Set()), {
      ...wait,
      timeout: DISCOVERY_INTERVAL_MS + 5_000,
    });
    expect(sshTabIds(ws, "server-1")).toEqual(tabs);
    sshd.tmux("send-keys", "-t", "=work:0", "echo typed-after-resume", "Enter");
    await vi.waitFor(() => expect(Object.values(ws.snapshot.busyByTab)).toContain(true), wait);
  }, 90_000);
});

describe.skipIf(!canRun)("a server whose connection is stopped", () => {
  let setup: Setup;

  beforeAll(async () => {
    setup = await startWorkspace(2);
  }, 30_000);
  afterAll(async () => {
    setup?.servers[0].signalConnections("SIGCONT");
    await setup?.stop();
  }, 30_000);

  it("holds up no other server: a window made there appears within one pass", async () => {
    const { ws, servers } = setup;
    await vi.waitFor(() => {
      expect(sshTabIds(ws, "server-1")).toHaveLength(2);
      expect(sshTabIds(ws, "server-2")).toHaveLength(2);
    }, wait);
    servers[0].signalConnections("SIGSTOP");
    try {
      // A pass has started against the stopped server before the window is made.
      void ws.discovery.discoverRemote();
      await new Promise((r) => setTimeout(r, 500));
      servers[1].tmux("new-window", "-d", "-t", "=work:");
      const made = Date.now();
      await vi.waitFor(() => expect(sshTabIds(ws, "server-2")).toHaveLength(3), {
        ...wait,
        timeout: DISCOVERY_INTERVAL_MS + 3_000,
      });
      expect(Date.now() - made).toBeLessThan(DISCOVERY_INTERVAL_MS + 3_000);
      expect(sshTabIds(ws, "server-1")).toHaveLength(2);
    } finally {
      servers[0].signalConnections("SIGCONT");
    }
  }, 60_000);

  it("holds up the automatic connection of the next server for a moment only", async () => {
    const { ws, pool, servers } = setup;
    await pool.disconnectClient("server-1");
    await pool.disconnectClient("server-2");
    // sshd itself stopped: a connection is accepted by the kernel, and never answered.
    const listener = listenerOf(servers[0]);
    process.kill(listener, "SIGSTOP");
    try {
      const started = Date.now();
      ws.setServers([...ws.servers]);
      await vi.waitFor(() => expect(pool.getClient("server-2")).toBeDefined(), {
        ...wait,
        timeout: 8_000,
      });
      expect(Date.now() - started).toBeLessThan(8_000);
      expect(pool.getClient("server-1")).toBeUndefined();
    } finally {
      process.kill(listener, "SIGCONT");
    }
    await vi.waitFor(() => expect(pool.getClient("server-1")).toBeDefined(), {
      ...wait,
      timeout: 20_000,
    });
  }, 60_000);
});

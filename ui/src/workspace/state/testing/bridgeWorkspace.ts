// A workspace over the real native half and a real sshd: the controller with
// its pool and a fake terminal, every command recorded on its way to the
// bridge, "server-1" (the sshd) in its server list and a local tmux of its own.
import { expect, vi } from "vitest";
import { privateTmux } from "../../../../../tests/support/tmux.mjs";
import { nativePlatform, setPlatform } from "../../../platform";
import { startBridgePlatform, type BridgePlatform } from "../../../platform/testing/bridgePlatform";
import { SshConnectionPool, type AuthMethod } from "../../../remote";
import { recordingPlatform, type RecordingPlatform } from "../../../platform/testing/fakePlatform";
import { startSshd, type SshdFixture } from "../../../remote/testing/sshd";
import { WorkspaceController } from "../controller";
import { FakeTerminal, server } from "./fakes";

/** The shells the attach step opened (the tmux control client's channel has no terminal). */
export const terminalShells = (rec: RecordingPlatform) =>
  rec.callsOf("ssh_open_shell").filter((args) => args.pty !== false);

/** How long the tests over the bridge wait for a condition. */
export const wait = { timeout: 10_000, interval: 25 };

export interface BridgeWorkspace {
  sshd: SshdFixture;
  bridge: BridgePlatform;
  rec: RecordingPlatform;
  ws: WorkspaceController;
  pool: SshConnectionPool;
  terminal: FakeTerminal;
  /** Runs tmux against the bridge's local tmux server. */
  tmuxLocal(...args: string[]): string;
  /** Where "server-1" is, as its record holds it. */
  serverFields: { host: string; port: number; username: string };
  stop(): Promise<void>;
}

export interface BridgeWorkspaceOptions {
  cols: number;
  rows: number;
  /** Runs once sshd and the local tmux are there, before the workspace starts. */
  prepare?: (sshd: SshdFixture, tmuxLocal: (...args: string[]) => string) => void;
  /** Runs before each command goes to the bridge: latency or a failure for one call. */
  before?: (cmd: string, args: Record<string, unknown>) => Promise<void> | void;
  /** Commands answered here instead of by the bridge (the window's menus and dialogs). */
  answers?: Record<string, (args: Record<string, unknown>) => unknown>;
  /** More variables for the server's sessions (a locale, say). */
  env?: Record<string, string>;
}

export async function startBridgeWorkspace(
  options: BridgeWorkspaceOptions,
): Promise<BridgeWorkspace> {
  const sshd = await startSshd({ env: options.env });
  const localTmux = privateTmux("plvr-ws-local-");
  const tmuxLocal = localTmux.tmux;
  options.prepare?.(sshd, tmuxLocal);
  const bridge = startBridgePlatform({
    HOME: sshd.clientHome,
    TMUX_TMPDIR: localTmux.dir,
    TMUX: "",
  });
  const rec = recordingPlatform(bridge, options.answers ?? {}, options.before);
  setPlatform(rec);
  vi.spyOn(console, "debug").mockImplementation(() => {});
  const auth: AuthMethod = { PrivateKey: { key: sshd.privateKey, passphrase: null } };
  const pool = new SshConnectionPool();
  const ws = new WorkspaceController({ pool, resolveAuth: async () => auth });
  const terminal = new FakeTerminal();
  terminal.size = { cols: options.cols, rows: options.rows };
  ws.setTerminal(terminal);
  ws.start();
  const serverFields = { host: sshd.host, port: sshd.port, username: sshd.username };
  ws.setServers([server("server-1", serverFields)]);
  return {
    sshd,
    bridge,
    rec,
    ws,
    pool,
    terminal,
    tmuxLocal,
    serverFields,
    async stop() {
      ws.dispose();
      await pool.disconnectClient("server-1");
      setPlatform(nativePlatform);
      await bridge.close();
      await sshd.stop();
      localTmux.stop();
      vi.restoreAllMocks();
    },
  };
}

/**
 * Sessions a test makes on the workspace's server, named `prefix` and a
 * number, each running `shell` in every window and listed by discovery
 * before it is used; and tabs shown until their keys go straight to their
 * tmux client. `setup` gives the workspace once it has started.
 */
export function remoteSessions(setup: () => BridgeWorkspace, prefix: string, shell: string) {
  let made = 0;
  const tmux = (...args: string[]) => setup().sshd.tmux(...args);
  const windowIds = (session: string) =>
    tmux("list-windows", "-t", `=${session}`, "-F", "#{window_id}").trim().split("\n");
  return {
    windowIds,
    tabOf: (session: string, windowId: string) => `server-1:${session}:${windowId}`,
    /** A new session of `windows` windows, listed by discovery. */
    async session(windows = 1): Promise<{ name: string; ids: string[] }> {
      const name = `${prefix}${++made}`;
      tmux("new-session", "-d", "-s", name, "-x", "80", "-y", "24", shell);
      for (let i = 1; i < windows; i++) tmux("new-window", "-d", "-t", `=${name}:`, shell);
      await setup().ws.discovery.discoverRemote();
      return { name, ids: windowIds(name) };
    },
    /** Shows the tab and waits until its keys go straight to its tmux client. */
    async show(id: string): Promise<void> {
      const { ws } = setup();
      ws.openTab(id);
      await vi.waitFor(() => {
        expect(ws.attacher.attachedTabId).toBe(id);
        expect(ws.attacher.activeSshClient).not.toBeNull();
      }, wait);
    },
  };
}

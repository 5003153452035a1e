// A workspace over the real native half and a real sshd: the controller with
// its pool and a fake terminal, every command recorded on its way to the
// bridge, "server-1" (the sshd) in its server list and a local tmux of its own.
import { vi } from "vitest";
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

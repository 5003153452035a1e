// Remote discovery and attaching through the real client and pool, the real
// native half and a real sshd whose sessions run tmux on a private socket.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { nativePlatform, setPlatform } from "../../platform";
import {
  bridgeAvailable,
  startBridgePlatform,
  type BridgePlatform,
} from "../../platform/testing/bridgePlatform";
import { SshConnectionPool, type AuthMethod } from "../../remote";
import { recordingPlatform, type RecordingPlatform } from "../../remote/testing/recordingPlatform";
import { commandOf } from "../../remote/testing/lines";
import { startSshd, sshdAvailable, type SshdFixture } from "../../remote/testing/sshd";
import { WorkspaceController } from "./controller";
import { FakeTerminal, server } from "./testing/fakes";

const canRun = bridgeAvailable() && sshdAvailable();
if (!canRun) console.warn("[workspace remote tests] skipped: needs plovrin-bridge, sshd and root");

const wait = { timeout: 10_000, interval: 25 };
const own = "plvr-server-1";

describe.skipIf(!canRun)("workspace over the real bridge and sshd", () => {
  let sshd: SshdFixture;
  let bridge: BridgePlatform;
  let rec: RecordingPlatform;
  let ws: WorkspaceController;
  let pool: SshConnectionPool;
  const localTmux = mkdtempSync(join(tmpdir(), "plvr-ws-local-"));
  const terminal = new FakeTerminal();
  /** The tab id of the window that has this index now (tabs follow tmux's window ids). */
  const tabAt = (index: number) =>
    `server-1:${own}:` +
    sshd.tmux("display-message", "-p", "-t", `=${own}:${index}`, "#{window_id}").trim();

  beforeAll(async () => {
    sshd = await startSshd();
    bridge = startBridgePlatform({ HOME: sshd.clientHome, TMUX_TMPDIR: localTmux, TMUX: "" });
    rec = recordingPlatform(bridge);
    setPlatform(rec);
    vi.spyOn(console, "debug").mockImplementation(() => {});
    const auth: AuthMethod = { PrivateKey: { key: sshd.privateKey, passphrase: null } };
    pool = new SshConnectionPool();
    ws = new WorkspaceController({ pool, resolveAuth: async () => auth });
    terminal.size = { cols: 90, rows: 25 };
    ws.setTerminal(terminal);
    ws.start();
    ws.setServers([
      server("server-1", { host: sshd.host, port: sshd.port, username: sshd.username }),
    ]);
  }, 30_000);

  afterAll(async () => {
    ws?.dispose();
    await pool?.disconnectClient("server-1");
    setPlatform(nativePlatform);
    await bridge?.close();
    try {
      sshd?.tmux("kill-server");
    } catch {
      // no server left
    }
    await sshd?.stop();
    rmSync(localTmux, { recursive: true, force: true });
    vi.restoreAllMocks();
  }, 30_000);

  it("connects, creates its own session sized to the terminal and opens its window", async () => {
    await vi.waitFor(() => expect(ws.snapshot.tabs.map((t) => t.id)).toEqual([tabAt(0)]), wait);
    expect(ws.snapshot.openTabIds).toEqual([tabAt(0)]);
    expect(
      sshd.tmux("display-message", "-p", "-t", own, "#{window_width}x#{window_height}").trim(),
    ).toBe("90x25");
  });

  it("attaches the window: keystrokes run on the server and its output is drawn", async () => {
    ws.openTab(tabAt(0));
    await vi.waitFor(() => expect(rec.callsOf("ssh_open_shell")).toHaveLength(1), wait);
    await vi.waitFor(() => expect(sshd.tmux("list-clients", "-t", own)).not.toBe(""), wait);
    ws.attacher.handleData("echo ws-$((20+22))\r");
    await vi.waitFor(() => expect(terminal.screen).toContain("ws-42"), wait);
  });

  it("another window of the same session is selected without a new shell", async () => {
    sshd.tmux("new-window", "-d", "-t", own);
    await ws.discovery.discoverRemote();
    expect(ws.snapshot.tabs.map((t) => t.id)).toEqual([tabAt(0), tabAt(1)]);
    const execs = rec.callsOf("ssh_exec").length;
    ws.openTab(tabAt(1));
    await vi.waitFor(
      () =>
        expect(sshd.tmux("display-message", "-p", "-t", own, "#{window_index}").trim()).toBe("1"),
      wait,
    );
    expect(rec.callsOf("ssh_open_shell")).toHaveLength(1);
    const commands = rec
      .callsOf("ssh_exec")
      .slice(execs)
      .map((a) => commandOf(String(a.command)));
    expect(commands.some((c) => c.includes("capture-pane"))).toBe(false);
  });
});

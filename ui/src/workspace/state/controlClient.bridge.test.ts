// The tmux control client that busy marks and discovery ask, over the real
// native half, sshd and tmux: it follows the server's sessions as they come
// and go, and a server without any is left alone but for discovery's pass.
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { canRunHere } from "../../testing/available";
import { DISCOVERY_INTERVAL_MS } from "./discovery";
import { startBridgeWorkspace, wait, type BridgeWorkspace } from "./testing/bridgeWorkspace";

const canRun = canRunHere("control client tests", "bridge", "sshd");

describe.skipIf(!canRun)("the tmux control client", () => {
  let setup: BridgeWorkspace;
  const pass = { ...wait, timeout: DISCOVERY_INTERVAL_MS + 5_000 };
  const clients = () =>
    setup.sshd
      .tmux("list-clients", "-F", "#{session_name} #{client_flags}")
      .trim()
      .split("\n")
      .filter((l) => l !== "" && !l.includes("no server running"));
  const opened = () =>
    setup.rec.callsOf("ssh_exec").length + setup.rec.callsOf("ssh_open_shell").length;

  beforeAll(async () => {
    setup = await startBridgeWorkspace({ cols: 90, rows: 20 });
  }, 30_000);
  afterAll(() => setup?.stop(), 30_000);

  it("attaches to the session discovery made, without changing its size", async () => {
    const { ws, sshd } = setup;
    await vi.waitFor(() => expect(ws.snapshot.tabs).toHaveLength(1), wait);
    await vi.waitFor(() => expect(clients()).toHaveLength(1), wait);
    expect(clients()[0]).toMatch(/^plvr-server-1 .*control-mode.*ignore-size.*no-output/);
    expect(
      sshd.tmux(
        "display-message",
        "-p",
        "-t",
        "=plvr-server-1:",
        "#{window_width}x#{window_height}",
      ),
    ).toBe("90x20\n");
  });

  it("moves to another session when its own goes, and polls open no channel meanwhile", async () => {
    const { ws, sshd } = setup;
    sshd.tmux("new-session", "-d", "-s", "second", "-x", "70", "-y", "15");
    sshd.tmux("kill-session", "-t", "=plvr-server-1");
    await vi.waitFor(() => expect(clients()).toEqual([expect.stringMatching(/^second /)]), wait);
    await vi.waitFor(
      () =>
        expect(ws.snapshot.tabs.map((t) => t.id)).toEqual([
          expect.stringMatching(/^server-1:second:@/),
        ]),
      pass,
    );
    const before = opened();
    await new Promise((r) => setTimeout(r, 5_000));
    expect(opened() - before).toBe(0);
    expect(
      sshd.tmux("display-message", "-p", "-t", "=second:", "#{window_width}x#{window_height}"),
    ).toBe("70x15\n");
  });

  it("leaves a server without sessions alone, and finds a new session within a pass", async () => {
    const { ws, sshd } = setup;
    sshd.tmux("kill-server");
    await vi.waitFor(() => expect(ws.snapshot.tabs).toEqual([]), pass);
    // Only discovery's pass asks, once per 10 s.
    const before = opened();
    await new Promise((r) => setTimeout(r, DISCOVERY_INTERVAL_MS));
    expect(opened() - before).toBeLessThanOrEqual(2);
    sshd.tmux("new-session", "-d", "-s", "later");
    await vi.waitFor(
      () =>
        expect(ws.snapshot.tabs.map((t) => t.id)).toEqual([
          expect.stringMatching(/^server-1:later:@/),
        ]),
      pass,
    );
    await vi.waitFor(() => expect(clients()).toEqual([expect.stringMatching(/^later /)]), wait);
  }, 60_000);

  it("leaves when the connection is cut, even with output on its way, and the server can end", async () => {
    const { sshd } = setup;
    sshd.dropConnections();
    sshd.tmux("new-window", "-d", "-t", "=later:");
    sshd.tmux("rename-window", "-t", "=later:1", "busy");
    await vi.waitFor(() => expect(clients()).toEqual([]), wait);
    sshd.tmux("kill-server");
    await vi.waitFor(() => expect(sshd.tmux("list-sessions")).toMatch(/no server running/), wait);
  });
});

// Local discovery, busy marks and local attaching against the real native half
// and a real tmux server of its own.
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { nativePlatform, setPlatform } from "../../platform";
import { startBridgePlatform, type BridgePlatform } from "../../platform/testing/bridgePlatform";
import { WorkspaceController } from "./controller";
import { FakePool, FakeTerminal } from "./testing/fakes";
import type { LocalTab } from "./types";
import { canRunHere } from "../../testing/available";
import { privateTmux } from "../../../../tests/support/tmux.mjs";

const shell = { SHELL: "/bin/sh", ENV: "" };
const { dir, tmux, stop: stopTmux } = privateTmux("plvr-ws-", { env: shell });
const wait = { timeout: 8000, interval: 25 };

const canRun = canRunHere("workspace local tests", "bridge");

describe.skipIf(!canRun)("workspace over the real bridge and tmux", () => {
  let bridge: BridgePlatform;
  let ws: WorkspaceController;
  const terminal = new FakeTerminal();

  beforeAll(() => {
    tmux("new-session", "-d", "-s", "dev", "-x", "80", "-y", "24", "cat");
    tmux("new-session", "-d", "-s", "ticker", "while true; do date; sleep 0.2; done");
    tmux("new-session", "-d", "-s", "quiet", "sleep 600");
    bridge = startBridgePlatform({ TMUX_TMPDIR: dir, TMUX: "", ...shell });
    setPlatform(bridge);
    vi.spyOn(console, "debug").mockImplementation(() => {});
    ws = new WorkspaceController({ pool: new FakePool(), resolveAuth: async () => null });
    ws.setTerminal(terminal);
    ws.start();
  });

  afterAll(async () => {
    ws?.dispose();
    await bridge?.close();
    setPlatform(nativePlatform);
    stopTmux();
    vi.restoreAllMocks();
  });

  it("discovers every local tmux session as one unopened tab", async () => {
    await vi.waitFor(() => expect(ws.snapshot.tabs).toHaveLength(3), wait);
    expect(ws.snapshot.tabs.map((t) => t.id).sort()).toEqual([
      "local-tmux:dev",
      "local-tmux:quiet",
      "local-tmux:ticker",
    ]);
    expect(ws.snapshot.openTabIds).toEqual([]);
  });

  it("marks the session whose window keeps printing busy, the quiet one idle", async () => {
    await vi.waitFor(() => {
      expect(ws.snapshot.busyByTab["local-tmux:ticker"]).toBe(true);
      expect(ws.snapshot.busyByTab["local-tmux:quiet"]).toBe(false);
    }, wait);
  });

  it("attaches a local tmux tab: its pane is drawn, keystrokes reach it, output comes back", async () => {
    tmux("send-keys", "-t", "dev", "before-attach", "Enter");
    await vi.waitFor(
      () => expect(tmux("capture-pane", "-p", "-t", "dev")).toContain("before"),
      wait,
    );
    ws.openTab("local-tmux:dev");
    await vi.waitFor(() => expect(ws.attacher.activeLocalSessionId).toMatch(/^local-\d+$/), wait);
    expect(terminal.screen).toContain("before-attach");
    ws.attacher.handleData("typed-here\r");
    await vi.waitFor(() => {
      expect(tmux("capture-pane", "-p", "-t", "dev")).toContain("typed-here");
      expect(terminal.screen).toContain("typed-here");
    }, wait);
  });

  it("a resize of the shown tab sizes the tmux window through its client alone", async () => {
    ws.openTab("local-tmux:dev");
    await vi.waitFor(() => expect(ws.attacher.activeLocalSessionId).toMatch(/^local-\d+$/), wait);
    ws.attacher.handleResize(70, 20);
    // The window is what our client shows, less tmux's status line.
    await vi.waitFor(
      () =>
        expect(
          tmux("display-message", "-p", "-t", "=dev:", "#{window_width}x#{window_height}"),
        ).toBe("70x19\n"),
      wait,
    );
    expect(tmux("show-window-options", "-t", "=dev:", "window-size")).toBe("");
  });

  it("renames a local tmux session in tmux while the tab keeps its id", async () => {
    await ws.renameTab("local-tmux:quiet", "calm");
    expect(tmux("list-sessions", "-F", "#{session_name}")).toContain("calm");
    expect(ws.findTab("local-tmux:quiet")).toMatchObject({ label: "calm", tmuxSession: "calm" });
  });

  it('a session named "$0" is attached, typed into and renamed, not the session $0', async () => {
    tmux("new-session", "-d", "-s", "$0", "-x", "80", "-y", "24", "cat");
    // tmux itself takes "$0" for the id of "dev".
    expect(tmux("display-message", "-p", "-t", "$0", "#{session_name}").trim()).toBe("dev");
    const named = tmux("list-sessions", "-F", "#{session_id} #{session_name}")
      .split("\n")
      .find((l) => l.endsWith(" $0"))!
      .split(" ")[0];
    expect(named).not.toBe("$0");
    await ws.discovery.discoverLocal();
    ws.openTab("local-tmux:$0");
    await vi.waitFor(() => expect(ws.attacher.activeLocalSessionId).toMatch(/^local-\d+$/), wait);
    ws.attacher.handleData("typed-into-dollar-zero\r");
    await vi.waitFor(
      () =>
        expect(tmux("capture-pane", "-p", "-t", `${named}:`)).toContain("typed-into-dollar-zero"),
      wait,
    );
    expect(tmux("capture-pane", "-p", "-t", "=dev:")).not.toContain("typed-into-dollar-zero");
    await ws.renameTab("local-tmux:$0", "zero");
    expect(tmux("display-message", "-p", "-t", named, "#{session_name}").trim()).toBe("zero");
    expect(tmux("display-message", "-p", "-t", "$0", "#{session_name}").trim()).toBe("dev");
  });

  it("a new plain shell draws its first output and runs what is typed; removing it ends it", async () => {
    ws.openLocalShell();
    const id = ws.snapshot.activeTabId!;
    await vi.waitFor(() => expect(terminal.screen).not.toBe(""), wait);
    ws.attacher.handleData("echo sum-$((40+2))\r");
    await vi.waitFor(() => expect(terminal.screen).toContain("sum-42"), wait);
    const tab = ws.findTab(id) as LocalTab;
    expect(tab.sessionId).toMatch(/^local-\d+$/);
    ws.removeLocalTab(tab);
    expect(ws.findTab(id)).toBeUndefined();
    expect(ws.snapshot.activeTabId).toBeNull();
    await vi.waitFor(
      () =>
        expect(bridge.invoke("local_send", { sessionId: tab.sessionId, data: "x" })).rejects.toBe(
          `Session not found: ${tab.sessionId}`,
        ),
      wait,
    );
  });
});

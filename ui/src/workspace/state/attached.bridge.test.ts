// Who is attached, against the real client and pool, the real native half, a
// real sshd and real tmux: keystrokes reach the session shown, or none.
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import type { RecordingPlatform } from "../../platform/testing/fakePlatform";
import type { SshdFixture } from "../../remote/testing/sshd";
import type { WorkspaceController } from "./controller";
import type { FakeTerminal } from "./testing/fakes";
import {
  startBridgeWorkspace,
  wait,
  type BridgeWorkspace,
  terminalShells,
} from "./testing/bridgeWorkspace";
import { canRunHere } from "../../testing/available";
import { shownSessions } from "../../tmux/testing/clients";

const canRun = canRunHere("workspace attach tests", "bridge", "sshd");

// Tab ids end in tmux's window ids, read once the sessions exist.
let alpha = "";
let beta = "";

describe.skipIf(!canRun)("who is attached, over the real bridge, sshd and tmux", () => {
  let setup: BridgeWorkspace;
  let sshd: SshdFixture;
  let rec: RecordingPlatform;
  let ws: WorkspaceController;
  let terminal: FakeTerminal;
  let tmuxLocal: BridgeWorkspace["tmuxLocal"];
  /** Runs before each command goes to the bridge: latency or a failure for one call. */
  let before: (cmd: string) => Promise<void> | void = () => {};
  const pane = (session: string) => sshd.tmux("capture-pane", "-p", "-t", `=${session}:`);
  // The attached clients' sessions; the polls' control client is left out.
  const clients = () =>
    shownSessions(sshd.tmux)
      .split("\n")
      .filter((l) => l !== "");

  beforeAll(async () => {
    setup = await startBridgeWorkspace({
      cols: 80,
      rows: 24,
      before: (cmd) => before(cmd),
      prepare(sshd, tmuxLocal) {
        for (const name of ["alpha", "beta"]) {
          sshd.tmux(
            "new-session",
            "-d",
            "-s",
            name,
            "-x",
            "80",
            "-y",
            "24",
            `sh -c 'echo ${name.toUpperCase()}-MARK; exec sh'`,
          );
        }
        const windowId = (name: string) =>
          sshd.tmux("display-message", "-p", "-t", `=${name}:`, "#{window_id}").trim();
        alpha = `server-1:alpha:${windowId("alpha")}`;
        beta = `server-1:beta:${windowId("beta")}`;
        tmuxLocal("new-session", "-d", "-s", "loc", "-x", "80", "-y", "24", "sh");
      },
    });
    ({ sshd, rec, ws, terminal, tmuxLocal } = setup);
    await vi.waitFor(() => {
      const ids = ws.snapshot.tabs.map((t) => t.id);
      expect(ids).toEqual(expect.arrayContaining([alpha, beta, "local-tmux:loc"]));
    }, wait);
  }, 30_000);

  afterAll(() => setup?.stop(), 30_000);

  it("a quick switch overtakes a slow attach: one shell, one tmux client, input in the tab shown", async () => {
    let slowed = false;
    before = (cmd) => {
      if (cmd !== "ssh_open_shell" || slowed) return;
      slowed = true;
      return new Promise((r) => setTimeout(r, 600));
    };
    ws.openTab(alpha);
    await vi.waitFor(() => expect(terminalShells(rec)).toHaveLength(1), wait);
    ws.openTab(beta);
    await vi.waitFor(() => expect(clients()).toEqual(["beta"]), wait);
    ws.attacher.handleData("echo IN-$((40+2))-BETA\r");
    await vi.waitFor(() => expect(pane("beta")).toContain("IN-42-BETA"), wait);
    // The overtaken shell was closed: no second client turns up later.
    await new Promise((r) => setTimeout(r, 800));
    expect(clients()).toEqual(["beta"]);
    expect(pane("alpha")).not.toContain("IN-42-BETA");
    expect(terminal.screen).not.toContain("ALPHA-MARK");
    before = () => {};
  }, 20_000);

  it("a failed attach leaves nothing attached, and going back attaches anew", async () => {
    before = (cmd) => (cmd === "ssh_open_shell" ? Promise.reject("channel refused") : undefined);
    ws.openTab(alpha);
    await vi.waitFor(
      () => expect(ws.snapshot.workspaceError).toBe("Attach failed: channel refused"),
      wait,
    );
    before = () => {};
    const shells = terminalShells(rec).length;
    ws.openTab(beta);
    await vi.waitFor(() => expect(terminalShells(rec)).toHaveLength(shells + 1), wait);
    await vi.waitFor(() => expect(clients()).toEqual(["beta"]), wait);
    ws.attacher.handleData("echo BACK-$((2+3))\r");
    await vi.waitFor(() => expect(pane("beta")).toContain("BACK-5"), wait);
  }, 20_000);

  it("when the shown tab's server drops, no other tab becomes active and typing reaches no session", async () => {
    ws.openTab("local-tmux:loc");
    await vi.waitFor(() => expect(ws.attacher.activeLocalSessionId).not.toBeNull(), wait);
    ws.openTab(beta);
    await vi.waitFor(() => expect(ws.attacher.activeSshClient).not.toBeNull(), wait);
    sshd.dropConnections();
    await vi.waitFor(
      () => expect(ws.snapshot.tabs.map((t) => t.id)).toEqual(["local-tmux:loc"]),
      wait,
    );
    expect(ws.snapshot.activeTabId).toBeNull();
    expect(ws.snapshot.workspaceError).toMatch(/^Disconnected from name-server-1/);
    ws.attacher.handleData("echo TYPED-AFTER-DROP\r");
    await new Promise((r) => setTimeout(r, 500));
    expect(tmuxLocal("capture-pane", "-p", "-t", "=loc:")).not.toContain("TYPED-AFTER-DROP");
  }, 20_000);
});

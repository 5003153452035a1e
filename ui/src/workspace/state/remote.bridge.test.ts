// Remote discovery and attaching through the real client and pool, the real
// native half and a real sshd whose sessions run tmux on a private socket.
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { SshConnectionPool, type AuthMethod } from "../../remote";
import type { RecordingPlatform } from "../../platform/testing/fakePlatform";
import { commandOf } from "../../remote/testing/lines";
import type { SshdFixture } from "../../remote/testing/sshd";
import { applyActivityReport, REMOTE_ACTIVITY_COMMAND } from "./activity";
import type { WorkspaceController } from "./controller";
import { Discovery } from "./discovery";
import { sshTabId } from "./tabs";
import type { FakeTerminal } from "./testing/fakes";
import {
  startBridgeWorkspace,
  wait,
  type BridgeWorkspace,
  terminalShells,
} from "./testing/bridgeWorkspace";
import { canRunHere } from "../../testing/available";
import { clientsShowing } from "../../tmux/testing/clients";

const canRun = canRunHere("workspace remote tests", "bridge", "sshd");

const own = "plvr-server-1";

describe.skipIf(!canRun)("workspace over the real bridge and sshd", () => {
  let setup: BridgeWorkspace;
  let sshd: SshdFixture;
  let rec: RecordingPlatform;
  let ws: WorkspaceController;
  let pool: SshConnectionPool;
  let terminal: FakeTerminal;
  /** The tab id of the window that has this index now (tabs follow tmux's window ids). */
  const tabAt = (index: number) =>
    `server-1:${own}:` +
    sshd.tmux("display-message", "-p", "-t", `=${own}:${index}`, "#{window_id}").trim();

  beforeAll(async () => {
    setup = await startBridgeWorkspace({ cols: 90, rows: 25 });
    ({ sshd, rec, ws, pool, terminal } = setup);
  }, 30_000);

  afterAll(() => setup?.stop(), 30_000);

  it("connects, creates its own session sized to the terminal and opens its window", async () => {
    await vi.waitFor(() => expect(ws.snapshot.tabs.map((t) => t.id)).toEqual([tabAt(0)]), wait);
    expect(ws.snapshot.openTabIds).toEqual([tabAt(0)]);
    expect(
      sshd.tmux("display-message", "-p", "-t", own, "#{window_width}x#{window_height}").trim(),
    ).toBe("90x25");
  });

  it("attaches the window: keystrokes run on the server and its output is drawn", async () => {
    ws.openTab(tabAt(0));
    await vi.waitFor(() => expect(terminalShells(rec)).toHaveLength(1), wait);
    await vi.waitFor(() => expect(clientsShowing(sshd.tmux, own)).not.toBe(""), wait);
    ws.attacher.handleData("echo ws-$((20+22))\r");
    await vi.waitFor(() => expect(terminal.screen).toContain("ws-42"), wait);
  });

  it("another window of the same session is selected without a new shell", async () => {
    sshd.tmux("new-window", "-d", "-t", own);
    await ws.discovery.discoverRemote();
    expect(ws.snapshot.tabs.map((t) => t.id)).toEqual([tabAt(0), tabAt(1)]);
    const execs = rec.callsOf("ssh_exec").length;
    ws.openTab(tabAt(1));
    // Selected for our client, in our session grouped with the user's; the
    // user's session keeps its window.
    const ours = () =>
      sshd
        .tmux("list-clients", "-F", "#{?client_control_mode,,#{session_group} #{window_index}}")
        .trim();
    await vi.waitFor(() => expect(ours()).toBe(`${own} 1`), wait);
    expect(sshd.tmux("display-message", "-p", "-t", `=${own}:`, "#{window_index}").trim()).toBe(
      "0",
    );
    expect(terminalShells(rec)).toHaveLength(1);
    const commands = rec
      .callsOf("ssh_exec")
      .slice(execs)
      .map((a) => commandOf(String(a.command)));
    expect(commands.some((c) => c.includes("capture-pane"))).toBe(false);
  });

  it("open tabs keep their window whatever tmux does to indexes", async () => {
    const at = (i: number) => tabAt(i);
    sshd.tmux("rename-window", "-t", `=${own}:1`, "editor");
    sshd.tmux("new-window", "-d", "-t", `=${own}:2`, "-n", "ticker");
    await ws.discovery.discoverRemote();
    const editor = at(1);
    const ticker = at(2);
    ws.openTab(editor);
    // New Window inserts after the current window: tmux moves the later ones up.
    sshd.tmux("select-window", "-t", `=${own}:0`);
    await ws.attacher.attach();
    sshd.tmux("new-window", "-a", "-d", "-t", `=${own}:0`, "-n", "inserted");
    await ws.discovery.discoverRemote();
    const byId = (id: string) => ws.snapshot.tabs.find((t) => t.id === id);
    expect(byId(editor)).toMatchObject({ windowName: "editor", windowIndex: 2 });
    expect(byId(ticker)).toMatchObject({ windowName: "ticker", windowIndex: 3 });
    expect(ws.snapshot.activeTabId).toBe(editor);
    expect(ws.snapshot.openTabIds).toContain(editor);
    // Killing a window and renumbering leaves the others' tabs as they were.
    sshd.tmux("kill-window", "-t", at(1).split(":").pop()!);
    sshd.tmux("move-window", "-r", "-t", `=${own}:`);
    await ws.discovery.discoverRemote();
    expect(byId(editor)).toMatchObject({ windowName: "editor", windowIndex: 1 });
    expect(byId(ticker)).toMatchObject({ windowName: "ticker", windowIndex: 2 });
  });

  it("ids stored by an earlier version (window indexes) open their windows on the server's first pass", async () => {
    const legacy = `server-1:${own}:1`;
    ws.setOpenTabIds((ids) => [...ids.filter((id) => id !== tabAt(1)), legacy]);
    // This page has listed the server already: the stored index is not read
    // as whichever window has it now.
    await ws.discovery.discoverRemote();
    expect(ws.snapshot.openTabIds).not.toContain(tabAt(1));
    // A page that lists the server for the first time converts it.
    await new Discovery(ws).discoverRemote();
    expect(ws.snapshot.openTabIds).toContain(tabAt(1));
    expect(ws.snapshot.openTabIds).not.toContain(legacy);
  });

  it("a session is named exactly: killing or listing 'work' leaves 'workshop' alone", async () => {
    sshd.tmux("new-session", "-d", "-s", "workshop");
    const client = pool.getClient("server-1")!;
    await expect(client.tmuxKillSession("work")).rejects.toBe(
      "tmux kill-session: can't find session: work",
    );
    expect(await client.tmuxListWindows("work")).toEqual([]);
    expect(sshd.tmux("has-session", "-t", "=workshop")).toBe("");
    sshd.tmux("kill-session", "-t", "=workshop");
  });

  it("busy marks read a listing made without a UTF-8 locale", async () => {
    const client = pool.getClient("server-1")!;
    sshd.tmux("send-keys", "-t", tabAt(0).split(":").pop()!, "echo tick", "Enter");
    const report = await client.exec(
      "unset LANG LC_CTYPE; export LC_ALL=C; " + REMOTE_ACTIVITY_COMMAND,
    );
    const map: Record<string, boolean> = {};
    applyActivityReport(map, report, (session, index, id) =>
      sshTabId("server-1", session, id ?? index),
    );
    expect(map[tabAt(0)]).toBe(true);
  });

  it("the window is what the terminal shows, and nothing stays pinned once we leave", async () => {
    const id = tabAt(0);
    ws.openTab(id);
    terminal.size = { cols: 96, rows: 28 };
    ws.attacher.handleResize(96, 28);
    const win = () =>
      sshd
        .tmux("display-message", "-p", "-t", `=${own}:0`, "#{window_width}x#{window_height}")
        .trim();
    // 28 rows of client: 27 of window and tmux's status line.
    await vi.waitFor(() => expect(win()).toBe("96x27"), wait);
    const windows = sshd
      .tmux("list-windows", "-t", `=${own}`, "-F", "#{window_id}")
      .trim()
      .split("\n");
    for (const w of windows) {
      expect(sshd.tmux("display-message", "-p", "-t", w, "#{window-size}")).toBe("latest\n");
    }
    // After our client leaves, a 100x30 terminal gets the whole window.
    await pool.disconnectClient("server-1");
    await vi.waitFor(() => expect(clientsShowing(sshd.tmux, own)).toBe(""), wait);
    const other = new SshConnectionPool();
    const auth: AuthMethod = { PrivateKey: { key: sshd.privateKey, passphrase: null } };
    const c = await other.getOrConnect("server-9", sshd.host, sshd.port, sshd.username, auth);
    await c.attachShell(100, 30, () => {}, own);
    await vi.waitFor(() => expect(win()).toBe("100x29"), wait);
    await other.disconnectClient("server-9");
  });
});

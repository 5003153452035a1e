import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { nativePlatform, setPlatform } from "../../platform";
import { makeController, settle, sshTab, quietPlatform } from "./testing/fakes";
import type { FakePlatform } from "../../platform/testing/fakePlatform";
import { LOCAL_OWN_MS } from "./localAttachment";
import type { LocalTab, TabRecord } from "./types";

let host: FakePlatform;
beforeEach(() => {
  host = quietPlatform();
  setPlatform(host);
  vi.spyOn(console, "debug").mockImplementation(() => {});
});
afterEach(() => {
  setPlatform(nativePlatform);
  vi.restoreAllMocks();
});

const ssh = sshTab;
const shell: LocalTab = { id: "local-shell:1", type: "local", label: "shell" };
const tmuxTab: LocalTab = { id: "local-tmux:dev", type: "local", label: "dev", tmuxSession: "dev" };

async function setup(tabs: TabRecord[] = [ssh("s", "work", 1), ssh("s", "work", 2), shell]) {
  const made = makeController();
  const client = await made.pool.getOrConnect("s");
  made.ws.update({ tabs, openTabIds: tabs.map((t) => t.id) });
  let n = 0;
  const own: string[] = [];
  host.answers.local_spawn = (args) => {
    const sessionId = `local-${++n}`;
    // our tmux client is in its own session at once
    const command = args.command as string[] | null;
    if (command) own.push(ownIn(command));
    return sessionId;
  };
  // "$0" is another session's name: the tab's session is found by its own.
  host.answers.tmux_local_list_sessions = () => [
    { name: "$0", windows: 1, attached: false, id: "$0", pid: "9" },
    { name: "dev", windows: 1, attached: false, id: "$4", pid: "9" },
    ...own.map((name, i) => ({ name, windows: 1, attached: true, id: `$${10 + i}`, pid: "9" })),
  ];
  const activate = async (id: string) => {
    made.ws.setActiveTabId(id);
    await settle();
  };
  return { ...made, client, activate };
}

describe("attaching remote tabs", () => {
  it("captures and attaches once per session; another window of it is only selected", async () => {
    const { client, activate, terminal } = await setup();
    client.capture = "line1\nline2\r\n";
    await activate("s:work:1");
    expect(client.log).toEqual([
      "capture work:1",
      "attach work:1 100x30",
      "shell-resize 100x30",
      "refresh work",
    ]);
    expect(terminal.screen).toBe("line1\r\nline2\r\n");
    client.log = [];
    await activate("s:work:2");
    expect(client.log).toEqual(["select work:2", "shell-resize 100x30", "refresh work"]);
    expect(terminal.resets).toBe(2);
  });

  it("going to a local tab and back captures and attaches again; output follows the tab", async () => {
    const { client, activate, terminal } = await setup();
    await activate("s:work:1");
    client.sink!("remote-1 ");
    await activate(shell.id);
    expect(host.callsOf("local_spawn")).toContainEqual({ command: null });
    client.sink!("hidden remote ");
    host.emit("local-pty-output", { sessionId: "local-1", data: "$ " });
    host.emit("local-pty-output", { sessionId: "local-9", data: "other " });
    expect(terminal.screen).toBe("$");
    client.log = [];
    await activate("s:work:1");
    expect(client.log.slice(0, 2)).toEqual(["capture work:1", "attach work:1 100x30"]);
    host.emit("local-pty-output", { sessionId: "local-1", data: "hidden local" });
    client.sink!("remote-2");
    expect(terminal.screen).toBe("remote-2");
  });

  it("a plain shell keeps its screen, scrollback included, while another tab is shown", async () => {
    const { client, activate, terminal } = await setup();
    await activate(shell.id);
    host.emit("local-pty-output", { sessionId: "local-1", data: "$ echo one\r\none\r\n$ " });
    await activate("s:work:1");
    client.sink!("remote");
    expect(terminal.screen).toBe("remote");
    const hidden = Array.from({ length: 60 }, (_, i) => `line ${i}\r\n`).join("");
    host.emit("local-pty-output", { sessionId: "local-1", data: "seq\r\n" + hidden + "$ " });
    await activate(shell.id);
    const rows = terminal.screen.split("\n");
    expect(rows.slice(0, 3)).toEqual(["$ echo one", "one", "$ seq"]);
    expect(rows.slice(-2)).toEqual(["line 59", "$"]);
    expect(rows).toHaveLength(64);
    expect(host.callsOf("local_spawn")).toHaveLength(1);
  });

  it("keystrokes go to the attached session and are dropped when the server is not connected", async () => {
    const { client, activate, ws, pool } = await setup([
      ssh("s", "work", 1),
      ssh("t", "other", 0),
      shell,
    ]);
    await activate("s:work:1");
    ws.attacher.handleData("ls\r");
    expect(client.log).toContain("write ls\r");
    client.log = [];
    await activate("t:other:0"); // no client for t
    ws.attacher.handleData("rm -rf\r");
    ws.attacher.writeToActiveSession("path");
    expect(client.log).toEqual([]);
    expect(pool.getClient("t")).toBeUndefined();
    await activate(shell.id);
    ws.attacher.handleData("pwd\r");
    expect(host.callsOf("local_send")).toContainEqual({ sessionId: "local-1", data: "pwd\r" });
  });

  it("an attach failure ends in the banner and is retried when the connected set changes", async () => {
    const { client, activate, ws } = await setup();
    client.attachError = "Failed to open shell";
    await activate("s:work:1");
    expect(ws.snapshot.workspaceError).toBe("Attach failed: Failed to open shell");
    expect(client.log).not.toContain("shell-resize 100x30");
    client.attachError = null;
    ws.refreshConnectedIds(true);
    await settle();
    expect(client.log.filter((l) => l.startsWith("attach"))).toEqual([
      "attach work:1 100x30",
      "attach work:1 100x30",
    ]);
    expect(client.log).toContain("shell-resize 100x30");
  });

  it("an overtaken attach neither draws its capture nor routes to its session", async () => {
    const { client, activate, terminal, ws } = await setup();
    let answer!: (text: string) => void;
    client.tmuxCapture = () => new Promise((r) => (answer = r));
    ws.setActiveTabId("s:work:1");
    await activate(shell.id);
    answer("stale screen");
    await settle();
    expect(terminal.screen).toBe("");
    expect(ws.attacher.activeSshClient).toBeNull();
    expect(ws.attacher.activeLocalSessionId).toBe("local-1");
  });

  it("a replaced client of the attached tab gets a shell of its own", async () => {
    const { activate, ws, pool, client } = await setup();
    await activate("s:work:1");
    client.connected = false;
    const fresh = await pool.getOrConnect("s");
    ws.refreshConnectedIds(true);
    await settle();
    expect(fresh.log.slice(0, 2)).toEqual(["capture work:1", "attach work:1 100x30"]);
    ws.attacher.handleData("q");
    expect(fresh.log).toContain("write q");
  });

  it("a resize reaches the client's terminal and runs no tmux command", async () => {
    const { activate, ws, client } = await setup([ssh("s", "work", 1), tmuxTab]);
    await activate("s:work:1");
    client.log = [];
    ws.attacher.handleResize(90, 20);
    expect(client.log).toEqual(["shell-resize 90x20"]);
    await activate(tmuxTab.id);
    host.calls.length = 0;
    ws.attacher.handleResize(91, 21);
    expect(host.calls).toEqual([
      { cmd: "local_resize", args: { sessionId: "local-1", cols: 91, rows: 21 } },
    ]);
  });
});

/** The session of our own that a local tmux client's command joins. */
function ownIn(command: string[]): string {
  return /'-s' '(__plovrin-[0-9a-f]+)'/.exec(command.join(" "))![1];
}

/** The session of our own that the first local tmux client joined. */
function ownOf(platform: FakePlatform): string {
  return ownIn(platform.callsOf("local_spawn").find((c) => c.command)?.command as string[]);
}

describe("attaching local tabs", () => {
  it("a local tmux tab draws its pane, starts tmux attach once and is resized", async () => {
    const { activate, terminal, ws } = await setup([tmuxTab, shell]);
    host.answers.tmux_local_capture_pane = () => "a\nb";
    await activate(tmuxTab.id);
    expect(terminal.screen).toBe("a\r\nb");
    await activate(shell.id);
    await activate(tmuxTab.id);
    const spawns = host.callsOf("local_spawn");
    const own = ownOf(host);
    expect(own).toMatch(/^__plovrin-[0-9a-f]{12}$/);
    const [tmuxStart, shellStart] = spawns.map((c) => c.command as string[] | null);
    expect(shellStart).toBeNull();
    expect(tmuxStart!.slice(0, 2)).toEqual(["sh", "-c"]);
    expect(tmuxStart![2]).toContain(
      "exec tmux -u 'has-session' '-t' '$4' ';' " +
        `'new-session' '-t' '$4' '-s' '${own}' ';' ` +
        `'set-option' '-t' '=${own}:' 'destroy-unattached' 'on' ';' ` +
        `'set-option' '-t' '=${own}:' 'detach-on-destroy' 'on'`,
    );
    expect(spawns).toHaveLength(2);
    expect(ws.snapshot.tabs[0]).toMatchObject({ sessionId: "local-1" });
    expect(host.callsOf("local_resize")).toContainEqual({
      sessionId: "local-1",
      cols: 100,
      rows: 30,
    });
    expect(host.calls.at(-1)).toEqual({
      cmd: "tmux_local_refresh_client",
      args: { sessionName: own },
    });
  });

  it("output sent before local_spawn answers is drawn, in order, before later output", async () => {
    const { activate, terminal } = await setup([shell]);
    host.answers.local_spawn = () => {
      host.emit("local-pty-output", { sessionId: "local-7", data: "prompt$ " });
      host.emit("local-pty-output", { sessionId: "local-3", data: "not mine" });
      return "local-7";
    };
    await activate(shell.id);
    host.emit("local-pty-output", { sessionId: "local-7", data: "ls" });
    expect(terminal.screen).toBe("prompt$ ls");
  });

  it("leaving and coming back while the start is pending keeps its first output", async () => {
    const { activate, terminal, ws } = await setup([shell, tmuxTab]);
    let answer!: (id: string) => void;
    host.answers.local_spawn = () => new Promise((r) => (answer = r));
    ws.setActiveTabId(shell.id);
    await settle();
    host.emit("local-pty-output", { sessionId: "local-5", data: "prompt$ " });
    ws.setActiveTabId(tmuxTab.id);
    await activate(shell.id);
    answer("local-5");
    await settle();
    expect(host.callsOf("local_spawn")).toHaveLength(1); // one start, shared
    expect(terminal.screen).toBe("prompt$");
  });

  it("a tab removed while its session starts does not leave that session running", async () => {
    const { ws } = await setup([shell]);
    let answer!: (id: string) => void;
    host.answers.local_spawn = () => new Promise((r) => (answer = r));
    ws.setActiveTabId(shell.id);
    await settle();
    ws.removeLocalTab(shell);
    answer("local-8");
    await settle();
    expect(host.callsOf("local_disconnect")).toContainEqual({ sessionId: "local-8" });
    expect(ws.attacher.activeLocalSessionId).toBeNull();
  });

  it("a failed start shows the banner and drops input", async () => {
    const { activate, ws } = await setup([shell]);
    host.answers.local_spawn = () => {
      throw "Failed to open PTY: busy";
    };
    await activate(shell.id);
    expect(ws.snapshot.workspaceError).toBe("Local spawn failed: Failed to open PTY: busy");
    host.calls.length = 0;
    ws.attacher.handleData("x");
    expect(host.calls).toEqual([]);
  });

  it("a local tmux client tmux never lists says so in the banner and takes no keys", async () => {
    vi.useFakeTimers();
    const { activate, ws } = await setup([tmuxTab]);
    // The user's session is there; our client never shows up in ours.
    host.answers.tmux_local_list_sessions = () => [
      { name: "dev", windows: 1, attached: false, id: "$4", pid: "9" },
    ];
    await activate(tmuxTab.id);
    ws.attacher.handleData("lost?");
    await vi.advanceTimersByTimeAsync(LOCAL_OWN_MS + 1_000);
    expect(ws.snapshot.workspaceError).toBe("Attach failed: tmux did not take the terminal");
    expect(host.callsOf("local_send")).toEqual([]);
    vi.useRealTimers();
  });

  it("a removed local tmux tab found again under its id attaches anew", async () => {
    const { activate, ws } = await setup([tmuxTab]);
    await activate(tmuxTab.id);
    ws.removeLocalTab(ws.snapshot.tabs[0] as LocalTab);
    expect(host.callsOf("local_disconnect")).toContainEqual({ sessionId: "local-1" });
    ws.update({ tabs: [tmuxTab] });
    ws.openTab(tmuxTab.id);
    await settle();
    expect(host.callsOf("local_spawn")).toHaveLength(2);
    expect(ws.attacher.activeLocalSessionId).toBe("local-2");
  });
});

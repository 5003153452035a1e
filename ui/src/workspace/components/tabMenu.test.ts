import { afterEach, describe, expect, it, vi } from "vitest";
import { nativePlatform, setPlatform } from "../../platform";
import type { LocalTab, SshTab, TabRecord } from "../state";
import { newRemoteWindow, showTabMenu, type MenuDeps } from "./tabMenu";
import { fakeClient, type FakeClient } from "./testing/fakePool";
import { controllerMenuDeps, fakeHost } from "./testing/fakes";
import { makeController, nameOf, server, settle, sshTab } from "../state/testing/fakes";

afterEach(() => setPlatform(nativePlatform));

const ssh = (sessionName: string, windowIndex: number, windowName = ""): SshTab => ({
  id: `S:${sessionName}:${windowIndex}`,
  type: "ssh",
  serverId: "S",
  sessionName,
  windowIndex,
  windowName,
  serverName: "alpha",
});
const shell: LocalTab = {
  id: "local-shell:1",
  type: "local",
  label: "shell",
  sessionId: "local-3",
};
const ltmux: LocalTab = { id: "local-tmux:dev", type: "local", label: "dev", tmuxSession: "dev" };

/** Deps over a mutable state, so actions see what happened before them. */
function world(tabs: TabRecord[], client: FakeClient | null = fakeClient({})) {
  const state = { tabs, openTabIds: tabs.map((t) => t.id), activeTabId: null as string | null };
  const log: unknown[][] = [];
  const deps: MenuDeps = {
    get tabs() {
      return state.tabs;
    },
    get activeTabId() {
      return state.activeTabId;
    },
    getClient: () => client ?? undefined,
    setWorkspaceError: (t) => log.push(["error", t]),
    renameTab: async (id, t) => void log.push(["renameTab", id, t]),
    openLocalShell: () => log.push(["openLocalShell"]),
    removeLocalTab: (t) => log.push(["removeLocalTab", t.id]),
    discoverRemote: async () => void log.push(["discoverRemote"]),
    setOpenTabIds: (change) => (state.openTabIds = change(state.openTabIds)),
    setActiveTabId: (id) => (state.activeTabId = id),
    closeTab: (id) => {
      state.openTabIds = state.openTabIds.filter((x) => x !== id);
      if (state.activeTabId === id) {
        state.activeTabId = state.tabs.find((t) => state.openTabIds.includes(t.id))?.id ?? null;
      }
    },
    renameSessionIds: (...args) => log.push(["renameSessionIds", ...args]),
  };
  return { state, log, current: () => deps, client };
}

function host(choice: string, answer: "Ok" | "Cancel" = "Ok", extra: Record<string, unknown> = {}) {
  return fakeHost((cmd) => {
    if (cmd === "plugin:menu|new") return { rid: 1 };
    if (cmd === "plugin:menu|popup") return choice;
    if (cmd === "plugin:dialog|message") return answer;
    if (cmd in extra) {
      const v = extra[cmd];
      if (v instanceof Error) throw v.message;
      return v;
    }
    return null;
  });
}

const killText = (h: ReturnType<typeof fakeHost>) =>
  (h.callsOf("plugin:menu|new")[0].items as { text?: string }[])[3].text;

describe("kill", () => {
  it("a sole SSH tab kills its session after asking with the session's name", async () => {
    const h = host("kill");
    const w = world([ssh("work", 0, "vim"), ssh("other", 0)]);
    await showTabMenu(w.state.tabs[0], w.current, vi.fn());
    expect(killText(h)).toBe("Kill Session…");
    expect(h.callsOf("plugin:dialog|message")[0]).toMatchObject({
      message: 'tmux セッション "work" を kill しますか？すべてのウィンドウが終了します。',
      title: "Kill Session",
    });
    expect(w.client!.calls).toEqual([["tmuxKillSession", "work"]]);
    expect(w.state.openTabIds).toEqual(["S:other:0"]);
    expect(w.log).toEqual([["discoverRemote"]]);
  });

  it("a failed remote kill is reported and still closes the tab; declining does nothing", async () => {
    const w = world([ssh("work", 0, "a"), ssh("work", 1, "b")]);
    w.client!.tmuxKillWindow = () => Promise.reject("Not connected");
    host("kill");
    await showTabMenu(w.state.tabs[1], w.current, vi.fn());
    expect(w.log).toEqual([["error", "Not connected"], ["discoverRemote"]]);
    expect(w.state.openTabIds).toEqual(["S:work:0"]);

    const h = host("kill", "Cancel");
    await showTabMenu(w.state.tabs[0], w.current, vi.fn());
    expect(killText(h)).toBe("Kill Window…");
    expect(w.state.openTabIds).toEqual(["S:work:0"]);
    expect(w.log).toHaveLength(2);
  });

  it("without a connected client nothing is asked", async () => {
    const h = host("kill");
    const w = world([ssh("work", 0)], null);
    await showTabMenu(w.state.tabs[0], w.current, vi.fn());
    expect(h.callsOf("plugin:dialog|message")).toEqual([]);
  });

  it("a local tab asks to close it and ends only its local session", async () => {
    const h = host("kill");
    const w = world([shell, ltmux]);
    await showTabMenu(ltmux, w.current, vi.fn());
    expect(killText(h)).toBe("Kill Session…");
    expect(h.callsOf("plugin:dialog|message")[0]).toMatchObject({
      message: '"dev" を閉じますか？',
      title: "Close",
      kind: "warning",
      buttons: "OkCancel",
    });
    expect(w.log).toEqual([["removeLocalTab", "local-tmux:dev"]]);
    expect(w.state.openTabIds).toEqual(["local-shell:1"]);
    expect(h.commands()).not.toContain("tmux_local_kill_session");
  });
});

describe("rename", () => {
  it.each([null, "", "   ", " vim "])("an answer of %j sends nothing", async (answer) => {
    host("rename");
    const w = world([ssh("work", 0, "vim"), ssh("work", 1)]);
    await showTabMenu(w.state.tabs[0], w.current, async () => answer);
    expect(w.log).toEqual([]);
  });

  it("offers the tab id when the window has no name; other tabs go through renameTab", async () => {
    host("rename");
    const w = world([ssh("work", 0), ssh("work", 1), shell]);
    const prompt = vi.fn(async () => "new");
    await showTabMenu(w.state.tabs[0], w.current, prompt);
    await showTabMenu(shell, w.current, prompt);
    expect(prompt.mock.calls).toEqual([
      ["New name", "S:work:0"],
      ["New name", "shell"],
    ]);
    expect(w.log).toEqual([
      ["renameTab", "S:work:0", "new"],
      ["renameTab", "local-shell:1", "new"],
    ]);
  });

  it("Rename… of a sole SSH tab keeps it the one shown and attached", async () => {
    host("rename");
    const { ws, pool } = makeController();
    await pool.getOrConnect("S");
    const client = pool.clients.get("S")!;
    client.sessions = { work: [{ index: 0, name: "zsh" }] };
    client.tmuxRenameSession = async (from, to) => {
      client.sessions = { [to]: client.sessions[nameOf(from)!] };
      return to;
    };
    const local: LocalTab = { ...ltmux, sessionId: "local-9" };
    ws.setServers([server("S")]);
    ws.update({
      tabs: [local, sshTab("S", "work", 0, "zsh")],
      openTabIds: [local.id, "S:work:0"],
      connectedServerIds: new Set(["S"]),
    });
    ws.openTab("S:work:0");
    await settle();
    const attaches = client.log.filter((l) => l.startsWith("attach")).length;
    const shown: (string | null)[] = [];
    ws.subscribe(() => shown.push(ws.snapshot.activeTabId));
    const deps = controllerMenuDeps(ws);
    await showTabMenu(ws.snapshot.tabs[1], deps, async () => "main");
    await settle();
    expect(ws.snapshot.activeTabId).toBe("S:main:0");
    expect(new Set(shown)).toEqual(new Set(["S:main:0"]));
    expect(ws.snapshot.openTabIds).toEqual([local.id, "S:main:0"]);
    // The shell already attached follows the renamed session: no attach anew.
    expect(client.log.filter((l) => l.startsWith("attach")).length).toBe(attaches);
    expect(ws.attacher.activeLocalSessionId).toBeNull();
  });

  it("a failed session rename rewrites no ids", async () => {
    host("rename");
    const w = world([ssh("work", 0, "zsh")]);
    w.client!.tmuxRenameSession = () => Promise.reject("exec timed out after 10s: tmux rename");
    w.state.activeTabId = "S:work:0";
    await showTabMenu(w.state.tabs[0], w.current, async () => "main");
    expect(w.state.openTabIds).toEqual(["S:work:0"]);
    expect(w.state.activeTabId).toBe("S:work:0");
    expect(w.log).toEqual([["error", "exec timed out after 10s: tmux rename"]]);
  });
});

describe("new window", () => {
  it("opens the remote window after the given one and makes it active", async () => {
    host("new");
    const w = world([ssh("work", 2)]);
    await showTabMenu(w.state.tabs[0], w.current, vi.fn());
    expect(w.client!.calls).toEqual([["tmuxNewWindow", "work", 2]]);
    expect(w.log).toEqual([["discoverRemote"]]);
    expect(w.state.openTabIds).toEqual(["S:work:2", "S:work:9"]);
    expect(w.state.activeTabId).toBe("S:work:9");
  });

  it("the session button passes no window index", async () => {
    fakeHost();
    const w = world([]);
    await newRemoteWindow(w.current, "S", "work");
    expect(w.client!.calls).toEqual([["tmuxNewWindow", "work", undefined]]);
  });

  it("a local tmux tab gets a window, opens and refreshes; a failure is reported", async () => {
    const h = host("new");
    const w = world([ltmux]);
    w.state.openTabIds = [];
    await showTabMenu(ltmux, w.current, vi.fn());
    expect(h.calls.filter(({ cmd }) => cmd.startsWith("tmux_local"))).toEqual([
      { cmd: "tmux_local_new_window", args: { sessionName: "dev" } },
      { cmd: "tmux_local_refresh_client", args: { sessionName: "dev" } },
    ]);
    expect(w.state.openTabIds).toEqual(["local-tmux:dev"]);
    expect(w.state.activeTabId).toBe("local-tmux:dev");

    host("new", "Ok", { tmux_local_new_window: new Error("no server running") });
    await showTabMenu(ltmux, w.current, vi.fn());
    expect(w.log).toEqual([["error", "no server running"]]);
  });

  it("a plain shell opens another plain shell", async () => {
    host("new");
    const w = world([shell]);
    await showTabMenu(shell, w.current, vi.fn());
    expect(w.log).toEqual([["openLocalShell"]]);
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { nativePlatform, setPlatform } from "../../platform";
import { PLAIN_KEYS, type KeyValueStorage } from "../../store";
import { WorkspaceController } from "./controller";
import { FakePool, makeController, settle, quietPlatform } from "./testing/fakes";
import type { FakePlatform } from "../../platform/testing/fakePlatform";
import type { LocalTab, SshTab, TabRecord } from "./types";

let host: FakePlatform;
beforeEach(() => {
  host = quietPlatform();
  setPlatform(host);
});
afterEach(() => {
  setPlatform(nativePlatform);
  vi.useRealTimers();
});

const ssh = (id: string): SshTab => {
  const [serverId, sessionName, index] = id.split(":");
  return {
    id,
    type: "ssh",
    serverId,
    sessionName,
    windowIndex: Number(index),
    windowName: "w",
    serverName: serverId,
  };
};
const tmuxTab = (name: string): LocalTab => ({
  id: "local-tmux:" + name,
  type: "local",
  label: name,
  tmuxSession: name,
});

function withTabs(tabs: TabRecord[], open: string[], active: string | null) {
  const made = makeController();
  made.ws.update({ tabs, openTabIds: open, activeTabId: active });
  return made;
}

describe("tabs and the active tab", () => {
  const three = [ssh("s:a:0"), ssh("s:a:1"), ssh("s:a:2")];

  it("closing the active middle tab activates the first open one; the only one leaves none", () => {
    const { ws } = withTabs(three, ["s:a:2", "s:a:0", "s:a:1"], "s:a:1");
    ws.closeTab("s:a:1");
    expect(ws.snapshot.activeTabId).toBe("s:a:0");
    const only = withTabs(three, ["s:a:2"], "s:a:2").ws;
    only.closeTab("s:a:2");
    expect(only.snapshot.activeTabId).toBeNull();
    expect(only.snapshot.tabs).toHaveLength(3);
  });

  it("an active tab that leaves the tab list by itself makes no other tab active, and says why", async () => {
    const { ws, pool } = withTabs(three, ["s:a:0", "s:a:1", "s:a:2"], "s:a:2");
    ws.update({ tabs: three.slice(0, 2) });
    expect(ws.snapshot.activeTabId).toBeNull();
    expect(ws.snapshot.workspaceError).toBe("Disconnected from s: s/a:2 (w) closed");
    const client = await pool.getOrConnect("s");
    ws.update({ activeTabId: "s:a:0" });
    ws.update({ tabs: three.slice(1, 2) });
    expect(ws.snapshot.activeTabId).toBeNull();
    expect(ws.snapshot.workspaceError).toBe("Window s/a:0 (w) is gone");
    // The connection dropped since the last look at who is connected: a pass
    // that then lists nothing left for the connection, not for the window.
    ws.update({ connectedServerIds: new Set(["s"]), activeTabId: "s:a:1" });
    client.connected = false;
    ws.update({ tabs: [] });
    expect(ws.snapshot.workspaceError).toBe("Disconnected from s: s/a:1 (w) closed");
  });

  it("removing the active local tab leaves no tab active and ends its session", () => {
    const tab = { ...tmuxTab("x"), sessionId: "local-4" };
    const { ws } = withTabs([ssh("s:a:0"), tab], ["s:a:0", tab.id], tab.id);
    ws.removeLocalTab(tab);
    expect(ws.snapshot.activeTabId).toBeNull();
    expect(ws.snapshot.tabs.map((t) => t.id)).toEqual(["s:a:0"]);
    expect(ws.snapshot.openTabIds).toContain(tab.id);
    expect(host.callsOf("local_disconnect")).toContainEqual({ sessionId: "local-4" });
  });

  it("a local shell is appended, opened and made active", () => {
    const { ws } = withTabs(three, [], null);
    ws.openLocalShell();
    ws.openLocalShell();
    const s = ws.snapshot;
    const shells = s.tabs.slice(3);
    expect(shells.map((t) => t.type === "local" && t.label)).toEqual(["shell", "shell"]);
    expect(new Set(shells.map((t) => t.id)).size).toBe(2);
    expect(shells.every((t) => t.id.startsWith("local-shell:"))).toBe(true);
    expect(s.activeTabId).toBe(shells[1].id);
  });

  it("openTab and a new local shell leave a settings screen for the workspace", () => {
    const { ws } = withTabs(three, [], null);
    const navigate = vi.fn();
    ws.navigator = { pathname: () => "/settings/fonts", navigate };
    ws.openTab("s:a:1");
    expect(navigate).toHaveBeenCalledWith("/");
    expect(ws.snapshot).toMatchObject({ activeTabId: "s:a:1", openTabIds: ["s:a:1"] });
    ws.navigator = { pathname: () => "/", navigate };
    ws.openTab("s:a:0");
    expect(navigate).toHaveBeenCalledTimes(1);
    ws.navigator = { pathname: () => "/servers/new", navigate };
    ws.openLocalShell();
    expect(navigate).toHaveBeenCalledTimes(2);
    expect(ws.snapshot.activeTabId).toMatch(/^local-shell:/);
  });
});

describe("renameSessionIds", () => {
  it("moves the session's tabs, open ids and the active id to the new name together", () => {
    const { ws } = withTabs(
      [ssh("S:work:0"), ssh("S:work:1"), ssh("T:work:0")],
      ["S:work:0", "T:work:0"],
      "S:work:0",
    );
    ws.renameSessionIds("S", "work", "main");
    expect(ws.snapshot.tabs.map((t) => t.id)).toEqual(["S:main:0", "S:main:1", "T:work:0"]);
    expect(ws.snapshot.tabs[0]).toMatchObject({ sessionName: "main" });
    expect(ws.snapshot.openTabIds).toEqual(["S:main:0", "T:work:0"]);
    expect(ws.snapshot.activeTabId).toBe("S:main:0");
  });
});

describe("stored layout", () => {
  it("a stored active tab gives way at start and its key is removed", () => {
    vi.useFakeTimers();
    const { ws, storage } = makeController({
      [PLAIN_KEYS.activeTabId]: "s:a:0",
      [PLAIN_KEYS.openTabIds]: '["s:a:0","local-tmux:x"]',
      [PLAIN_KEYS.sidebarWidth]: "900",
    });
    ws.start();
    expect(ws.snapshot.activeTabId).toBeNull();
    expect(storage.getItem(PLAIN_KEYS.activeTabId)).toBeNull();
    expect(storage.getItem(PLAIN_KEYS.sidebarWidth)).toBe("600");
    ws.setSidebarWidth(100);
    expect(storage.getItem(PLAIN_KEYS.sidebarWidth)).toBe("180");
    ws.update({ tabs: [ssh("s:a:0")] });
    ws.openTab("s:a:0");
    expect(storage.getItem(PLAIN_KEYS.activeTabId)).toBe("s:a:0");
    expect(storage.getItem(PLAIN_KEYS.openTabIds)).toBe('["s:a:0","local-tmux:x"]');
    ws.dispose();
  });

  it("storage that fails to read or write gives defaults and loses nothing else", () => {
    const broken: KeyValueStorage = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("full");
      },
      removeItem: () => {
        throw new Error("denied");
      },
    };
    const ws = new WorkspaceController({
      pool: new FakePool(),
      resolveAuth: async () => null,
      storage: broken,
    });
    expect(ws.snapshot).toMatchObject({ sidebarWidth: 256, openTabIds: [], activeTabId: null });
    ws.update({ tabs: [ssh("s:a:0")] });
    ws.openTab("s:a:0");
    expect(ws.snapshot.activeTabId).toBe("s:a:0");
  });
});

describe("close requests", () => {
  it("take the active tab out of the tab bar, or hide the window when none is active", async () => {
    vi.useFakeTimers();
    // Local shells: a remote pass without servers drops every SSH tab.
    const shell = (id: string): LocalTab => ({ id, type: "local", label: "shell" });
    const { ws } = withTabs([shell("a"), shell("b")], ["a", "b"], "b");
    ws.start();
    await settle();
    host.calls.length = 0;
    host.emit("app:close-requested", null);
    expect(ws.snapshot).toMatchObject({ activeTabId: "a", openTabIds: ["a"] });
    host.emit("app:close-requested", null);
    expect(ws.snapshot.activeTabId).toBeNull();
    expect(host.commands()).not.toContain("plugin:window|hide");
    host.emit("app:close-requested", null);
    expect(host.commands()).toContain("plugin:window|hide");
    ws.dispose();
    await settle();
    host.calls.length = 0;
    host.emit("app:close-requested", null);
    expect(host.calls).toEqual([]);
  });
});

describe("renameTab", () => {
  it("a blank name changes and sends nothing but ends the edit", async () => {
    const { ws, pool } = withTabs([ssh("s:a:0")], ["s:a:0"], null);
    await pool.getOrConnect("s");
    ws.setRenamingTabId("s:a:0");
    await ws.renameTab("s:a:0", "   ");
    expect(ws.snapshot.renamingTabId).toBeNull();
    expect((ws.snapshot.tabs[0] as SshTab).windowName).toBe("w");
    expect(pool.clients.get("s")!.log).toEqual([]);
  });

  it("an SSH window is renamed on its server, also to the same name", async () => {
    const { ws, pool } = withTabs([ssh("s:a:0")], ["s:a:0"], null);
    await pool.getOrConnect("s");
    await ws.renameTab("s:a:0", "  build ");
    await ws.renameTab("s:a:0", "build");
    expect((ws.snapshot.tabs[0] as SshTab).windowName).toBe("build");
    expect(pool.clients.get("s")!.log).toEqual(["rename a:0 build", "rename a:0 build"]);
  });

  it("a local tmux tab keeps its id; a failed native rename shows the old name again", async () => {
    const { ws } = withTabs([tmuxTab("work")], [], null);
    host.answers.tmux_local_rename_session = (args) => args.newName;
    await ws.renameTab("local-tmux:work", "main");
    expect(ws.snapshot.tabs[0]).toMatchObject({
      id: "local-tmux:work",
      label: "main",
      tmuxSession: "main",
    });
    expect(host.callsOf("tmux_local_rename_session")).toContainEqual({
      oldName: "work",
      newName: "main",
    });
    host.answers.tmux_local_rename_session = () => {
      throw "no such session";
    };
    await ws.renameTab("local-tmux:work", "other");
    expect(ws.snapshot.tabs[0]).toMatchObject({ label: "main", tmuxSession: "main" });
    // A name tmux would read as a session id is refused, and says so.
    const calls = host.callsOf("tmux_local_rename_session").length;
    await ws.renameTab("local-tmux:work", "$1");
    expect(ws.snapshot.tabs[0]).toMatchObject({ label: "main", tmuxSession: "main" });
    expect(host.callsOf("tmux_local_rename_session")).toHaveLength(calls);
    expect(ws.snapshot.workspaceError).toMatch(/cannot begin with "\$"/);
  });
});

describe("reconnect and disconnect", () => {
  it("reports missing credentials and connection failures in the banner", async () => {
    const pool = new FakePool();
    let auth: { Password: string } | null = null;
    const ws = new WorkspaceController({ pool, resolveAuth: async () => auth });
    const srv = { id: "s", name: "box", host: "h", port: 22, username: "u", authType: "x" };
    await ws.reconnectServer({ ...srv, createdAt: 0 });
    expect(ws.snapshot.workspaceError).toBe("No credentials for box");
    auth = { Password: "p" };
    pool.connecting.s = async () => {
      throw "Connection refused";
    };
    await ws.reconnectServer({ ...srv, createdAt: 0 });
    expect(ws.snapshot.workspaceError).toBe("Reconnect failed: Connection refused");
    delete pool.connecting.s;
    await ws.reconnectServer({ ...srv, createdAt: 0 });
    expect([...ws.snapshot.connectedServerIds]).toEqual(["s"]);
    await ws.forgetServer("s");
    expect(ws.snapshot.connectedServerIds.size).toBe(0);
  });
});

// The sidebar menu's rename and New Window against the real native half, a
// real sshd with tmux and a local tmux: the tabs follow what tmux did.
import { existsSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import type { SshdFixture } from "../../remote/testing/sshd";
import type { WorkspaceController } from "../state/controller";
import { startBridgeWorkspace, wait, type BridgeWorkspace } from "../state/testing/bridgeWorkspace";
import { showTabMenu, type MenuDeps } from "./tabMenu";
import { controllerMenuDeps } from "./testing/fakes";
import { canRunHere } from "../../testing/available";
import { isOwnSession } from "../../tmux/ownSessions";

const canRun = canRunHere("tab menu tests", "bridge", "sshd");

describe.skipIf(!canRun)("the tab menu over the real bridge, sshd and tmux", () => {
  let setup: BridgeWorkspace;
  let sshd: SshdFixture;
  let ws: WorkspaceController;
  /** The item the next menu answers with. */
  let choice = "";

  beforeAll(async () => {
    setup = await startBridgeWorkspace({
      cols: 90,
      rows: 25,
      prepare: (_, tmuxLocal) => tmuxLocal("new-session", "-d", "-s", "work"),
      answers: {
        "plugin:menu|new": () => ({ rid: 1 }),
        "plugin:menu|popup": () => choice,
        "plugin:resources|close": () => null,
      },
    });
    ({ sshd, ws } = setup);
  }, 30_000);
  afterAll(() => setup?.stop(), 30_000);

  // `ws` is set in beforeAll: read it at each call.
  const deps = (): MenuDeps => controllerMenuDeps(ws)();
  const remoteTab = async () => {
    await vi.waitFor(() => expect(ws.snapshot.tabs.some((t) => t.type === "ssh")).toBe(true), wait);
    return ws.snapshot.tabs.find((t) => t.type === "ssh")!;
  };
  const menu = (item: string, tabId: string, answer = "") => {
    choice = item;
    const tab = ws.snapshot.tabs.find((t) => t.id === tabId)!;
    return showTabMenu(tab, deps, async () => answer);
  };

  it("New Window opens in the directory of the window it follows, whatever its name", async () => {
    const tab = await remoteTab();
    ws.openTab(tab.id);
    const window = tab.id.split(":").pop()!;
    // tmux runs "#(…)" jobs from its own environment: `cd` goes to this HOME.
    const dir = join(sshd.remoteHome, "repo", "#(cd;touch PWNED)");
    mkdirSync(dir, { recursive: true });
    const pathOf = (target: string) =>
      sshd.tmux("display-message", "-p", "-t", target, "#{pane_current_path}");
    sshd.tmux("send-keys", "-t", window, `cd '${dir}'`, "Enter");
    await vi.waitFor(() => expect(pathOf(window)).toBe(dir + "\n"), wait);
    await menu("new", tab.id);
    expect(ws.snapshot.workspaceError).toBeNull();
    const shown = ws.snapshot.activeTabId!;
    expect(shown).not.toBe(tab.id);
    expect(ws.snapshot.tabs.map((t) => t.id)).toContain(shown);
    expect(pathOf(shown.split(":").pop()!)).toBe(dir + "\n");
    await new Promise((r) => setTimeout(r, 300));
    expect(existsSync(join(sshd.remoteHome, "PWNED"))).toBe(false);
    ws.openTab(tab.id);
    sshd.tmux("kill-window", "-t", shown.split(":").pop()!);
    await ws.discovery.discoverRemote();
  });

  it("Rename… to a name tmux stores its own way keeps the tab shown, remote and local", async () => {
    const remote = await remoteTab();
    ws.openTab(remote.id);
    await menu("rename", remote.id, "v1.2");
    expect(ws.snapshot.workspaceError).toBeNull();
    const window = remote.id.split(":").pop()!;
    expect(userSessions(sshd.tmux)).toBe("v1_2\n");
    expect(ws.snapshot.activeTabId).toBe(`server-1:v1_2:${window}`);
    expect(ws.snapshot.tabs.map((t) => t.id)).toContain(`server-1:v1_2:${window}`);

    await ws.discovery.discoverLocal();
    const local = "local-tmux:work";
    ws.openTab(local);
    await menu("rename", local, "v1.2");
    expect(userSessions(setup.tmuxLocal)).toBe("v1_2\n");
    await ws.discovery.discoverLocal();
    const localTabs = ws.snapshot.tabs.filter((t) => t.type === "local");
    expect(localTabs).toEqual([
      expect.objectContaining({ id: local, label: "v1_2", tmuxSession: "v1_2" }),
    ]);
    expect(ws.snapshot.activeTabId).toBe(local);
  });
});

/** The user's sessions as tmux lists them, without the ones our clients are attached to. */
function userSessions(tmux: (...args: string[]) => string): string {
  return tmux("list-sessions", "-F", "#{session_name}")
    .split("\n")
    .filter((name) => !isOwnSession(name))
    .join("\n");
}

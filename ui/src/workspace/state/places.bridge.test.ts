// @vitest-environment jsdom
// Tabs keep their places and their sessions as the user left them: across a
// session renamed outside, a reconnect and a restart of the page, against the
// real pool and client, the real native half, a real sshd and tmux.
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { SshConnectionPool, type AuthMethod } from "../../remote";
import type { SshdFixture } from "../../remote/testing/sshd";
import { canRunHere } from "../../testing/available";
import { WorkspaceController } from "./controller";
import { FakeTerminal, server } from "./testing/fakes";
import { startBridgeWorkspace, wait, type BridgeWorkspace } from "./testing/bridgeWorkspace";

const canRun = canRunHere("tab place tests", "bridge", "sshd");

describe.skipIf(!canRun)("tab places over the real bridge, sshd and tmux", () => {
  let setup: BridgeWorkspace;
  let sshd: SshdFixture;
  let ws: WorkspaceController;

  const local = "local-tmux:loc";
  const tabsOf = (w: WorkspaceController) => w.snapshot.tabs.map((t) => t.id);
  const windowIds = (session: string) =>
    sshd.tmux("list-windows", "-t", `=${session}`, "-F", "#{window_id}").trim().split("\n");

  beforeAll(async () => {
    setup = await startBridgeWorkspace({
      cols: 80,
      rows: 24,
      prepare: (sshd, tmuxLocal) => {
        sshd.tmux("new-session", "-d", "-s", "work", "-x", "80", "-y", "24", "cat");
        sshd.tmux("new-window", "-d", "-t", "=work:", "cat");
        tmuxLocal("new-session", "-d", "-s", "loc", "-x", "80", "-y", "24", "cat");
      },
    });
    ({ sshd, ws } = setup);
    await vi.waitFor(() => expect(ws.snapshot.tabs).toHaveLength(3), wait);
  }, 30_000);

  afterAll(() => setup?.stop(), 30_000);

  it("a session renamed outside keeps its tabs, their places and the shown tab", async () => {
    const [a, b] = windowIds("work").map((w) => `server-1:work:${w}`);
    ws.openTab(local);
    // The user's order: the local tab after the session's windows.
    ws.reorderTab(local, b);
    expect(tabsOf(ws)).toEqual([a, b, local]);
    ws.openTab(b);
    sshd.tmux("rename-session", "-t", "=work", "play");
    await ws.discovery.discoverRemote();
    const [a2, b2] = [a, b].map((id) => id.replace(":work:", ":play:"));
    expect(tabsOf(ws)).toEqual([a2, b2, local]);
    expect(ws.snapshot.activeTabId).toBe(b2);
    expect(ws.snapshot.openTabIds).toEqual([a2, b2, local]);
    expect(ws.snapshot.workspaceError).toBeNull();
    sshd.tmux("rename-session", "-t", "=play", "work");
    await ws.discovery.discoverRemote();
    expect(tabsOf(ws)).toEqual([a, b, local]);
  });

  it("a server's tabs come back to their places after a reconnect", async () => {
    const order = tabsOf(ws);
    expect(order.at(-1)).toBe(local);
    sshd.dropConnections();
    await vi.waitFor(() => expect(tabsOf(ws)).toEqual([local]), wait);
    await ws.reconnectServer(server("server-1", setup.serverFields));
    await vi.waitFor(() => expect(tabsOf(ws)).toEqual(order), wait);
  });

  it("the page restarted shows the open tabs in the order they had", async () => {
    const [a, b] = tabsOf(ws);
    ws.reorderTab(local, b);
    const order = [a, local, b];
    expect(tabsOf(ws)).toEqual(order);
    ws.dispose();
    await setup.pool.disconnectClient("server-1");
    const auth: AuthMethod = { PrivateKey: { key: sshd.privateKey, passphrase: null } };
    const pool = new SshConnectionPool();
    const again = new WorkspaceController({ pool, resolveAuth: async () => auth });
    again.setTerminal(new FakeTerminal());
    again.start();
    again.setServers([server("server-1", setup.serverFields)]);
    try {
      await vi.waitFor(() => expect(tabsOf(again)).toEqual(order), wait);
    } finally {
      again.dispose();
      await pool.disconnectClient("server-1");
    }
  });
});

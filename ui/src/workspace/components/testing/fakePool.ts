// A connection pool and client that record what the workspace asks of them.
import type { RemoteWindow } from "../../../remote/types";
import type { WorkspaceClient, WorkspacePool } from "../../state";
import type { SessionLike } from "../../../remote/tmuxCommands";

/** Sessions given by ref are logged by name. */
const named = (arg: unknown) =>
  typeof arg === "object" && arg !== null && "name" in arg ? (arg as { name: string }).name : arg;

export type FakeClient = WorkspaceClient & { calls: unknown[][] };

/** A server whose tmux has the given sessions and windows. */
export function fakeClient(sessions: Record<string, RemoteWindow[]>): FakeClient {
  const calls: unknown[][] = [];
  const rec =
    <T>(name: string, value: T | (() => T)) =>
    async (...args: unknown[]) => {
      calls.push([name, ...args.map(named)]);
      return typeof value === "function" ? (value as () => T)() : value;
    };
  return {
    calls,
    connected: true,
    exec: rec("exec", ""),
    tmuxListSessions: async () =>
      Object.entries(sessions).map(([name, w]) => ({ name, windows: w.length, attached: false })),
    tmuxListWindows: async (session?: SessionLike) =>
      sessions[(named(session) as string | undefined) ?? ""] ?? [],
    tmuxListing: async () =>
      Object.entries(sessions).map(([name, windows]) => ({
        session: { name, windows: windows.length, attached: false },
        windows,
      })),
    tmuxActivity: rec("tmuxActivity", ""),
    tmuxEnsureSession: rec("tmuxEnsureSession", "plvr-1"),
    tmuxSelectWindow: rec("tmuxSelectWindow", undefined),
    tmuxRenameWindow: rec("tmuxRenameWindow", undefined),
    tmuxCapture: rec("tmuxCapture", ""),
    shellId: "shell-1",
    attachShell: rec("attachShell", "shell-1"),
    closeShell: rec("closeShell", undefined),
    tmuxResizeWindow: rec("tmuxResizeWindow", undefined),
    tmuxRefreshSessionClients: rec("tmuxRefreshSessionClients", undefined),
    shellWrite: rec("shellWrite", undefined),
    shellResize: rec("shellResize", undefined),
    tmuxNewWindow: rec("tmuxNewWindow", 9),
    tmuxRenameSession: async (old: SessionLike, to: string) => {
      calls.push(["tmuxRenameSession", named(old), to]);
      return to;
    },
    tmuxKillWindow: rec("tmuxKillWindow", undefined),
    tmuxKillSession: rec("tmuxKillSession", undefined),
    tmuxSendKeys: rec("tmuxSendKeys", undefined),
  };
}

/** A pool whose clients are connected from the start. */
export function fakePool(clients: Record<string, FakeClient>): WorkspacePool<FakeClient> {
  const live = new Map(Object.entries(clients));
  const subs = new Set<() => void>();
  const changed = () => subs.forEach((cb) => cb());
  return {
    getOrConnect: async (serverId) => {
      const client = live.get(serverId) ?? clients[serverId];
      if (!client) throw "Connection refused";
      live.set(serverId, client);
      changed();
      return client;
    },
    getClient: (serverId) => live.get(serverId),
    getConnectedIds: () => new Set(live.keys()),
    disconnectClient: async (serverId) => {
      live.delete(serverId);
      changed();
    },
    subscribe: (cb) => {
      subs.add(cb);
      return () => subs.delete(cb);
    },
  };
}

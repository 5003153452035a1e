// The workspace's state and actions outside React: one controller per
// workspace, which the provider creates, starts and disposes. Discovery, busy
// detection and the attach step live in their own modules and work through it.
import { localSessions, localTmux } from "../../local";
import { appWindow, platform, type UnlistenFn } from "../../platform";
import {
  getPlain,
  PLAIN_KEYS,
  removePlain,
  setPlain,
  webStorage,
  type KeyValueStorage,
  type ServerRecord,
} from "../../store";
import type { TerminalHandle } from "../../terminal";
import { Attacher } from "./attach";
import { BusyPoller } from "./busy";
import { Discovery, PASSWORD_TRIES } from "./discovery";
import { badSessionName } from "../../remote/tmuxCommands";
import { isAuthRefused } from "../../remote/types";
import { errorText } from "./errors";
import {
  addOpen,
  clampSidebarWidth,
  firstOpenTab,
  isLocalTmuxTab,
  LOCAL_SHELL_PREFIX,
  lostTabText,
  openIdsInTabOrder,
  parseSshTabId,
  readOpenTabIds,
  readSidebarWidth,
  renamedTab,
  reorderTabs,
  sessionOf,
  validActiveTab,
} from "./tabs";
import type {
  LocalTab,
  ResolveAuth,
  TabRecord,
  WorkspaceClient,
  WorkspacePool,
  WorkspaceSnapshot,
} from "./types";

export interface ControllerOptions {
  pool: WorkspacePool;
  resolveAuth: ResolveAuth;
  /** Drops what the page cached of a server's credentials after its connection failed. */
  forgetAuth?: (serverId: string) => void;
  storage?: KeyValueStorage;
  /** Leaves a settings screen for "/"; given by the router when there is one. */
  navigator?: { pathname(): string; navigate(path: string): void };
}

const sameMembers = (a: Set<string>, b: Set<string>) =>
  a.size === b.size && [...a].every((x) => b.has(x));

export class WorkspaceController {
  readonly pool: WorkspacePool;
  readonly resolveAuth: ResolveAuth;
  readonly forgetAuth: (serverId: string) => void;
  private readonly storage: KeyValueStorage;
  navigator?: ControllerOptions["navigator"];

  private state: WorkspaceSnapshot;
  private listeners = new Set<() => void>();
  servers: ServerRecord[] = [];
  terminal: TerminalHandle | null = null;
  disposed = false;
  started = false;
  private closeUnlisten: Promise<UnlistenFn> | null = null;

  readonly attacher: Attacher;
  readonly discovery: Discovery;
  readonly busy: BusyPoller;

  constructor(options: ControllerOptions) {
    this.pool = options.pool;
    this.resolveAuth = options.resolveAuth;
    this.forgetAuth = options.forgetAuth ?? (() => {});
    this.storage = options.storage ?? webStorage();
    this.navigator = options.navigator;
    const read = (key: (typeof PLAIN_KEYS)[keyof typeof PLAIN_KEYS]) => getPlain(key, this.storage);
    const openTabIds = readOpenTabIds(read(PLAIN_KEYS.openTabIds));
    // No tab is known before the first discovery, so a stored active id gives way at once.
    this.state = {
      tabs: [],
      openTabIds,
      activeTabId: validActiveTab([], openTabIds, read(PLAIN_KEYS.activeTabId)),
      sidebarWidth: readSidebarWidth(read(PLAIN_KEYS.sidebarWidth)),
      workspaceError: null,
      renamingTabId: null,
      connectedServerIds: new Set(),
      busyByTab: {},
      serverProblems: {},
      silentServers: new Set(),
    };
    this.attacher = new Attacher(this);
    this.discovery = new Discovery(this);
    this.busy = new BusyPoller(this);
  }

  // ---- store ----------------------------------------------------------------

  getSnapshot = (): WorkspaceSnapshot => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  get snapshot(): WorkspaceSnapshot {
    return this.state;
  }

  /** Applies a change, keeps the active tab valid and runs what depends on it. */
  update(patch: Partial<WorkspaceSnapshot>): void {
    if (this.disposed) return;
    const prev = this.state;
    const next = { ...prev, ...patch };
    // The open ids keep the bar's order, so a tab that comes back (its server
    // reconnected, the page restarted) takes its place again.
    if (next.tabs !== prev.tabs || next.openTabIds !== prev.openTabIds) {
      next.openTabIds = openIdsInTabOrder(next.tabs, next.openTabIds);
    }
    next.activeTabId = validActiveTab(next.tabs, next.openTabIds, next.activeTabId);
    if (prev.activeTabId !== null && next.activeTabId === null && !("activeTabId" in patch)) {
      // The shown tab left without the user asking (its server dropped, a pass
      // no longer lists it): say why; the user picks the next tab.
      const lost = prev.tabs.find((t) => t.id === prev.activeTabId);
      // Whether its server is connected now, not at the last 2-s refresh: a
      // pass that ran into the dropped connection must not call the window gone.
      if (lost) next.workspaceError = lostTabText(lost, this.pool.getConnectedIds());
    }
    const activated = next.activeTabId !== prev.activeTabId ? next.activeTabId : null;
    if (activated !== null) {
      this.busy.graceFor(activated);
      if (activated in next.busyByTab) next.busyByTab = { ...next.busyByTab, [activated]: false };
    }
    this.state = next;
    this.persist(prev);
    for (const l of [...this.listeners]) l();
    if (next.connectedServerIds !== prev.connectedServerIds) {
      this.busy.restart();
      this.discovery.restartRemote();
    }
    if (
      next.activeTabId !== prev.activeTabId ||
      // A click on the shown tab attaches it anew when its session has ended.
      "activeTabId" in patch ||
      next.connectedServerIds !== prev.connectedServerIds ||
      next.tabs.length !== prev.tabs.length
    ) {
      void this.attacher.attach();
    }
  }

  private persist(prev: WorkspaceSnapshot | null): void {
    const s = this.state;
    const write = (fn: () => void) => {
      try {
        fn();
      } catch {
        // A storage that refuses the write only loses the layout.
      }
    };
    if (!prev || prev.activeTabId !== s.activeTabId) {
      write(() =>
        s.activeTabId === null
          ? removePlain(PLAIN_KEYS.activeTabId, this.storage)
          : setPlain(PLAIN_KEYS.activeTabId, s.activeTabId, this.storage),
      );
    }
    if (!prev || prev.sidebarWidth !== s.sidebarWidth) {
      write(() => setPlain(PLAIN_KEYS.sidebarWidth, String(s.sidebarWidth), this.storage));
    }
    if (!prev || prev.openTabIds !== s.openTabIds) {
      write(() => setPlain(PLAIN_KEYS.openTabIds, JSON.stringify(s.openTabIds), this.storage));
    }
  }

  // ---- lifecycle --------------------------------------------------------------

  /** Starts timers and listeners; after `dispose` (StrictMode's second mount) again. */
  start(): void {
    if (this.started) return;
    this.started = true;
    this.disposed = false;
    this.persist(null);
    if (platform.isDesktop) {
      this.closeUnlisten = platform.listen("app:close-requested", () => this.closeRequested());
    }
    this.discovery.start();
    this.busy.restart();
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.started = false;
    this.closeUnlisten?.then((off) => off()).catch(() => {});
    this.closeUnlisten = null;
    this.discovery.stop();
    this.busy.stop();
    this.attacher.dispose();
  }

  /** The latest saved list: a server no longer in it is disconnected, and nothing polls it. */
  setServers(servers: ServerRecord[]): void {
    const kept = new Set(servers.map((server) => server.id));
    const gone = this.servers.filter((server) => !kept.has(server.id));
    this.servers = servers;
    for (const server of gone) void this.forgetServer(server.id);
    this.discovery.serversChanged();
  }

  setTerminal(handle: TerminalHandle | null): void {
    this.terminal = handle;
  }

  findTab(id: string | null): TabRecord | undefined {
    return id === null ? undefined : this.state.tabs.find((t) => t.id === id);
  }

  /** The server's client when it counts as connected. */
  getClient(serverId: string): WorkspaceClient | undefined {
    return this.pool.getClient(serverId);
  }

  // ---- actions ----------------------------------------------------------------

  closeRequested(): void {
    const active = this.state.activeTabId;
    if (active !== null) this.closeTab(active);
    else appWindow.hide().catch(() => {});
  }

  /** Leaves the settings screens for "/", so the tab made active is shown. */
  private leaveSettings(): void {
    const nav = this.navigator;
    if (!nav) return;
    const path = nav.pathname();
    if (path.startsWith("/settings") || path.startsWith("/servers")) nav.navigate("/");
  }

  openTab = (id: string): void => {
    this.leaveSettings();
    this.update({ openTabIds: addOpen(this.state.openTabIds, id), activeTabId: id });
  };

  closeTab = (id: string): void => {
    const s = this.state;
    const openTabIds = s.openTabIds.filter((x) => x !== id);
    const activeTabId = s.activeTabId === id ? firstOpenTab(s.tabs, openTabIds, id) : s.activeTabId;
    this.update({ openTabIds, activeTabId });
  };

  setActiveTabId = (id: string | null): void => this.update({ activeTabId: id });

  openLocalShell = (): void => {
    this.leaveSettings();
    let id = LOCAL_SHELL_PREFIX + Date.now();
    // Two shells opened in the same millisecond still get their own tabs.
    while (this.findTab(id)) id += "_";
    const tab: LocalTab = { id, type: "local", label: "shell" };
    this.update({
      tabs: [...this.state.tabs, tab],
      openTabIds: addOpen(this.state.openTabIds, id),
      activeTabId: id,
    });
  };

  removeLocalTab = (tab: LocalTab): void => {
    const current = (this.findTab(tab.id) as LocalTab | undefined) ?? tab;
    if (current.sessionId) {
      localSessions.disconnect(current.sessionId).catch(() => {});
    }
    this.attacher.forgetLocalTab(current);
    const s = this.state;
    this.update({
      tabs: s.tabs.filter((t) => t.id !== tab.id),
      activeTabId: s.activeTabId === tab.id ? null : s.activeTabId,
    });
  };

  renameTab = async (id: string, text: string): Promise<void> => {
    this.update({ renamingTabId: null });
    const name = text.trim();
    if (name === "") return;
    const tab = this.findTab(id);
    if (!tab) return;
    // A session name tmux would read as an id is not made.
    const bad = isLocalTmuxTab(tab) ? badSessionName(name) : null;
    if (bad) {
      this.setWorkspaceError(bad);
      return;
    }
    this.replaceTab(id, (t) => renamedTab(t, name));
    if (tab.type === "ssh") {
      const parsed = parseSshTabId(id);
      const client = parsed ? this.getClient(parsed.serverId) : undefined;
      if (!parsed || !client) return;
      await client.tmuxRenameWindow(sessionOf(tab), parsed.window, name).catch(() => {});
    } else if (isLocalTmuxTab(tab)) {
      const oldName = tab.tmuxSession;
      let stored: string | null;
      try {
        // The name tmux stored, which may differ from the one typed; none
        // when the session is gone.
        stored = await localTmux.renameSession(oldName, name);
      } catch {
        stored = oldName;
      }
      if (stored !== name) {
        const now = stored ?? oldName;
        this.replaceTab(id, (t) => (t.type === "local" ? renamedTab(t, now) : t));
      }
    }
  };

  /** Changes one record in place (its id stays). */
  replaceTab(id: string, change: (tab: TabRecord) => TabRecord): void {
    const tabs = this.state.tabs.map((t) => (t.id === id ? change(t) : t));
    this.update({ tabs });
  }

  /**
   * After a tmux session was renamed on a server: its tabs, open ids and the
   * active id move to the new name together, so the active tab stays active.
   */
  renameSessionIds = (serverId: string, oldName: string, newName: string): void => {
    const from = `${serverId}:${oldName}:`;
    const to = `${serverId}:${newName}:`;
    const move = (id: string) => (id.startsWith(from) ? to + id.slice(from.length) : id);
    const s = this.state;
    this.attacher.sessionRenamed(serverId, oldName, newName, move);
    const tabs = s.tabs.map((t) =>
      t.type === "ssh" && t.serverId === serverId && t.sessionName === oldName
        ? { ...t, id: move(t.id), sessionName: newName }
        : t,
    );
    this.update({
      tabs,
      openTabIds: [...new Set(s.openTabIds.map(move))],
      activeTabId: s.activeTabId === null ? null : move(s.activeTabId),
    });
  };

  reorderTab = (draggedId: string, targetId: string): void => {
    const tabs = reorderTabs(this.state.tabs, draggedId, targetId);
    if (tabs !== this.state.tabs) this.update({ tabs });
  };

  setOpenTabIds = (change: (ids: string[]) => string[]): void =>
    this.update({ openTabIds: [...new Set(change(this.state.openTabIds))] });

  setSidebarWidth = (width: number): void =>
    this.update({ sidebarWidth: clampSidebarWidth(width) });

  setWorkspaceError = (text: string | null): void => this.update({ workspaceError: text });

  setRenamingTabId = (id: string | null): void => this.update({ renamingTabId: id });

  /** Reads the pool's connected set; `always` makes an unchanged set count as a change. */
  refreshConnectedIds(always: boolean): void {
    const next = this.pool.getConnectedIds();
    if (!always && sameMembers(next, this.state.connectedServerIds)) return;
    this.update({ connectedServerIds: new Set(next) });
  }

  reconnectServer = async (server: ServerRecord): Promise<void> => {
    this.discovery.userConnects(server.id);
    for (let refused = false, tries = 0; tries < PASSWORD_TRIES; tries++) {
      try {
        const auth = await this.resolveAuth(refused ? { ...server, refused } : server);
        if (!auth) {
          this.setWorkspaceError("No credentials for " + server.name);
          return;
        }
        await this.pool.getOrConnect(server.id, server.host, server.port, server.username, auth);
        this.refreshConnectedIds(true);
        return;
      } catch (error) {
        this.forgetAuth(server.id);
        this.setWorkspaceError("Reconnect failed: " + errorText(error));
        // A typed password the server refused: asked again, told why.
        refused = server.authType === "passwordPrompt" && isAuthRefused(error);
        if (!refused) return;
      }
    }
  };

  forgetServer = async (serverId: string): Promise<void> => {
    this.discovery.forget(serverId);
    await this.pool.disconnectClient(serverId);
    this.refreshConnectedIds(true);
  };
}

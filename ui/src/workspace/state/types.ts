// Records of the workspace state and the shapes of the remote layer it uses.
// The client and pool are described structurally so tests can hand in small
// fakes; the page's real ones come from ../../remote.
import type { SessionLike, SessionListing, WindowRef } from "../../remote/tmuxCommands";
import type { AuthMethod, RemoteSession, RemoteWindow } from "../../remote/types";
import type { ServerRecord } from "../../store";
import type { TerminalHandle } from "../../terminal";

/** One tmux window on one server. */
export interface SshTab {
  id: string;
  type: "ssh";
  serverId: string;
  sessionName: string;
  windowIndex: number;
  /** tmux's window id ("@7"), when the server lists it; the tab id ends in it. */
  windowId?: string;
  windowName: string;
  serverName: string;
  /** tmux's id of the session ("$3") and its server's pid, when listed: commands find the session by them. */
  tmuxSessionId?: string;
  tmuxPid?: string;
}

/** A plain local shell ("local-shell:…") or a whole local tmux session ("local-tmux:…"). */
export interface LocalTab {
  id: string;
  type: "local";
  /** The local session once `local_spawn` has started it. */
  sessionId?: string;
  label: string;
  /** Only on local tmux tabs. */
  tmuxSession?: string;
}

export type TabRecord = SshTab | LocalTab;

/** The parts of an SSH client the workspace and its menus drive. */
export interface WorkspaceClient {
  readonly connected: boolean;
  /** Why the server runs none of our commands, when it does not. */
  readonly problem?: string | null;
  /** `data`, a base64 word, reaches the command as "$1". */
  exec(command: string, data?: string | string[]): Promise<string>;
  tmuxListSessions(): Promise<RemoteSession[]>;
  tmuxListWindows(session?: SessionLike): Promise<RemoteWindow[]>;
  /** Every session with its windows; fails when the server did not answer. */
  tmuxListing(): Promise<SessionListing[]>;
  /** The activity report; fails when the server did not answer. */
  tmuxActivity(): Promise<string>;
  tmuxEnsureSession(cols: number, rows: number): Promise<string>;
  /** Shows the window in the client's own tmux client (its own session), after what was typed before. */
  tmuxSelectWindow(session: SessionLike, window: WindowRef): Promise<void>;
  tmuxRenameWindow(session: SessionLike, window: WindowRef, newName: string): Promise<void>;
  /** The session's new name as tmux stored it. */
  tmuxRenameSession(old: SessionLike, newName: string): Promise<string>;
  tmuxNewWindow(session: SessionLike, after?: WindowRef | null): Promise<WindowRef>;
  tmuxKillWindow(session: SessionLike, window: WindowRef): Promise<void>;
  tmuxKillSession(session: SessionLike): Promise<void>;
  tmuxCapture(session: SessionLike, window: WindowRef): Promise<string>;
  /** Types into one window through tmux, in pieces; fails at the first piece refused. */
  tmuxSendKeys(session: SessionLike, window: WindowRef, text: string): Promise<void>;
  /** The one shell the client holds, while the server has not ended it. */
  readonly shellId?: string;
  /**
   * One at a time per client; resolves with the shell's id once tmux owns its
   * terminal. An attach whose signal fired closes what it opened; `onEnded`
   * is told when the server later ends the shell (its tmux client ended).
   * The client shows `window` in a session of its own grouped with `session`.
   */
  attachShell(
    cols: number,
    rows: number,
    listener: (text: string) => void,
    session?: SessionLike,
    signal?: AbortSignal,
    onEnded?: () => void,
    window?: WindowRef,
  ): Promise<string>;
  /** Ends the shell once tmux has read what was typed into it. */
  closeShell(): Promise<void>;
  tmuxResizeWindow(session: SessionLike, cols: number, rows: number): Promise<void>;
  tmuxRefreshSessionClients(session: SessionLike): Promise<void>;
  shellWrite(text: string): Promise<void>;
  shellResize(cols: number, rows: number): Promise<void>;
}

/** The parts of the connection pool the workspace uses. */
export interface WorkspacePool<C extends WorkspaceClient = WorkspaceClient> {
  getOrConnect(
    serverId: string,
    host: string,
    port: number,
    username: string,
    auth: AuthMethod,
  ): Promise<C>;
  getClient(serverId: string): C | undefined;
  getConnectedIds(): Set<string>;
  disconnectClient(serverId: string): Promise<void>;
  subscribe(cb: () => void): () => void;
}

export type ResolveAuth = (server: {
  id: string;
  authType?: string | null;
  host: string;
  username: string;
  /** The server refused the password given last time ("Ask each time"): the question says so. */
  refused?: boolean;
}) => Promise<AuthMethod | null>;

/** What the workspace shows; replaced whole on every change. */
export interface WorkspaceSnapshot {
  tabs: TabRecord[];
  /** Insertion-ordered; may name tabs that do not exist. */
  openTabIds: string[];
  activeTabId: string | null;
  sidebarWidth: number;
  workspaceError: string | null;
  renamingTabId: string | null;
  connectedServerIds: Set<string>;
  busyByTab: Record<string, boolean>;
  /** Connected servers that run none of our commands, with the reason. */
  serverProblems: Record<string, string>;
  /** Connected servers whose last listing was not answered (their tabs are kept as they were). */
  silentServers: ReadonlySet<string>;
}

// What the attach step, discovery and the busy poll read and change of the
// workspace: the controller implements all three.

interface HostBase {
  readonly snapshot: WorkspaceSnapshot;
  readonly terminal: TerminalHandle | null;
  readonly disposed: boolean;
  /** The server's client when it counts as connected. */
  getClient(serverId: string): WorkspaceClient | undefined;
}

export interface AttachHost extends HostBase {
  findTab(id: string | null): TabRecord | undefined;
  /** Changes one record in place (its id stays). */
  replaceTab(id: string, change: (tab: TabRecord) => TabRecord): void;
  setWorkspaceError(text: string | null): void;
}

export interface DiscoveryHost extends HostBase {
  /** The latest saved server list. */
  readonly servers: readonly ServerRecord[];
  readonly pool: WorkspacePool;
  readonly resolveAuth: ResolveAuth;
  forgetAuth(serverId: string): void;
  update(patch: Partial<WorkspaceSnapshot>): void;
  refreshConnectedIds(always: boolean): void;
  /** A server's tmux session got a new name: its tabs and ids follow it. */
  renameSessionIds(serverId: string, oldName: string, newName: string): void;
}

export interface BusyHost extends HostBase {
  readonly started: boolean;
  readonly servers: readonly ServerRecord[];
  update(patch: Partial<WorkspaceSnapshot>): void;
}

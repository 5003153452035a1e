import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  useSyncExternalStore,
  type ReactNode,
} from "react";
import { useInRouterContext, useLocation, useNavigate } from "react-router";
import { forgetServerCredentials, resolveServerAuth, sshPool } from "../../remote";
import { useServers, type KeyValueStorage, type ServerRecord } from "../../store";
import type { TerminalHandle } from "../../terminal";
import { WorkspaceController } from "./controller";
import type {
  LocalTab,
  ResolveAuth,
  WorkspaceClient,
  WorkspacePool,
  WorkspaceSnapshot,
} from "./types";

export interface WorkspaceActions {
  /** Leaves a settings screen for "/", opens the tab and makes it active. */
  openTab(id: string): void;
  /** Takes the tab out of the tab bar; its session keeps running. */
  closeTab(id: string): void;
  setActiveTabId(id: string | null): void;
  openLocalShell(): void;
  /** Ends the tab's local session and drops the tab; `openTabIds` is left to the caller. */
  removeLocalTab(tab: LocalTab): void;
  /** Ends the in-place edit and renames (nothing for a blank text). */
  renameTab(id: string, text: string): Promise<void>;
  /** Moves the dragged tab to the target's place in `tabs`. */
  reorderTab(draggedId: string, targetId: string): void;
  /**
   * After `tmuxRenameSession` of a sole tab: the session's tab ids, open ids and
   * the active id take the new name at once (then call `discoverRemote`).
   */
  renameSessionIds(serverId: string, oldName: string, newName: string): void;
  /** Rewrites the open set (duplicates are dropped, order kept). */
  setOpenTabIds(change: (ids: string[]) => string[]): void;
  setSidebarWidth(width: number): void;
  setWorkspaceError(text: string | null): void;
  setRenamingTabId(id: string | null): void;
  /** The sidebar's "reconnect": errors end in `workspaceError`. */
  reconnectServer(server: ServerRecord): Promise<void>;
  /** The sidebar's Disconnect. */
  forgetServer(serverId: string): Promise<void>;
  /** One remote discovery pass (after a new window, a kill or a session rename). */
  discoverRemote(): Promise<void>;
  /** The server's client while it counts as connected. */
  getClient(serverId: string): WorkspaceClient | undefined;
}

export interface TerminalWiring {
  /** Callback ref for the one `TerminalView`. */
  terminalRef(handle: TerminalHandle | null): void;
  /** `TerminalView` onInput: input with the time stamp of the event that made it. */
  handleData(text: string, stamp?: number): void;
  /** `TerminalView` onResize. */
  handleResize(cols: number, rows: number): void;
  /** Types text into the attached session (image paste and drop); failures ignored. */
  writeToActiveSession(text: string): void;
  /** The SSH client of the tab shown (attached or attaching), when it is remote. */
  activeRemote(): WorkspaceClient | null;
  /** The id of the tab shown (attached or attaching). */
  shownTab(): string | null;
  /** The terminal view, for selection and focus. */
  getTerminal(): TerminalHandle | null;
}

export type WorkspaceApi = WorkspaceSnapshot &
  WorkspaceActions &
  TerminalWiring & { servers: ServerRecord[] };

const WorkspaceContext = createContext<WorkspaceApi | null>(null);

const INPUT_EVENTS = ["keydown", "mousedown", "click", "paste", "compositionend", "wheel"];

export interface WorkspaceProviderProps {
  children?: ReactNode;
  /** Defaults to the page's pool. */
  pool?: WorkspacePool;
  /** Defaults to the keychain-backed credentials. */
  resolveAuth?: ResolveAuth;
  /** Defaults to the page's web storage. */
  storage?: KeyValueStorage;
  /** Defaults to the saved server list; each new array counts as a change of the list. */
  servers?: ServerRecord[];
}

/** Holds the workspace state from the workspace's start to its end. */
export function WorkspaceProvider({
  children,
  pool,
  resolveAuth,
  storage,
  servers: givenServers,
}: WorkspaceProviderProps) {
  const [controller] = useState(
    () =>
      new WorkspaceController({
        pool: pool ?? sshPool,
        resolveAuth: resolveAuth ?? ((server) => resolveServerAuth(server)),
        forgetAuth: resolveAuth ? undefined : forgetServerCredentials,
        storage,
      }),
  );
  useEffect(() => {
    controller.start();
    return () => controller.dispose();
  }, [controller]);

  const stored = useServers();
  const servers = givenServers ?? stored.servers;
  const serversReady = givenServers !== undefined || !stored.loading;
  useEffect(() => {
    if (serversReady) controller.setServers(servers);
  }, [controller, servers, serversReady]);

  // The sidebar reads connection marks from the pool at render time.
  const [poolTick, setPoolTick] = useState(0);
  useEffect(() => controller.pool.subscribe(() => setPoolTick((n) => n + 1)), [controller]);

  const snapshot = useSyncExternalStore(controller.subscribe, controller.getSnapshot);

  // Tab switches are placed among keys by the time stamp of the input that
  // made them; this sees every input event before the page's own handlers.
  useEffect(() => {
    const seen = (event: Event) => controller.attacher.sawInput(event.timeStamp);
    for (const type of INPUT_EVENTS) window.addEventListener(type, seen, true);
    return () => {
      for (const type of INPUT_EVENTS) window.removeEventListener(type, seen, true);
    };
  }, [controller]);

  const terminalRef = useCallback(
    (handle: TerminalHandle | null) => {
      controller.setTerminal(handle);
      // A tab picked while no view was shown (from a settings screen) attaches now.
      if (handle) void controller.attacher.attach();
      // A new view draws a plain shell's kept screen too (after React's commit).
      if (handle) queueMicrotask(() => controller.attacher.screens.viewChanged());
    },
    [controller],
  );

  const api = useMemo<WorkspaceApi>(() => {
    const a = controller.attacher;
    void poolTick;
    return {
      ...snapshot,
      servers,
      openTab: controller.openTab,
      closeTab: controller.closeTab,
      setActiveTabId: controller.setActiveTabId,
      openLocalShell: controller.openLocalShell,
      removeLocalTab: controller.removeLocalTab,
      renameTab: controller.renameTab,
      reorderTab: controller.reorderTab,
      renameSessionIds: controller.renameSessionIds,
      setOpenTabIds: controller.setOpenTabIds,
      setSidebarWidth: controller.setSidebarWidth,
      setWorkspaceError: controller.setWorkspaceError,
      setRenamingTabId: controller.setRenamingTabId,
      reconnectServer: controller.reconnectServer,
      forgetServer: controller.forgetServer,
      discoverRemote: () => controller.discovery.discoverRemote(),
      getClient: (serverId) => controller.getClient(serverId),
      terminalRef,
      handleData: a.handleData,
      handleResize: a.handleResize,
      writeToActiveSession: a.writeToActiveSession,
      activeRemote: () => a.shownRemote,
      shownTab: () => a.shownTabId,
      getTerminal: () => controller.terminal,
    };
  }, [controller, snapshot, servers, terminalRef, poolTick]);

  return (
    <WorkspaceContext.Provider value={api}>
      <RouterLink controller={controller} />
      {children}
    </WorkspaceContext.Provider>
  );
}

function RouterLink({ controller }: { controller: WorkspaceController }) {
  return useInRouterContext() ? <RouterNavigator controller={controller} /> : null;
}

function RouterNavigator({ controller }: { controller: WorkspaceController }) {
  const location = useLocation();
  const navigate = useNavigate();
  const path = useRef(location.pathname);
  useLayoutEffect(() => {
    path.current = location.pathname;
  });
  useLayoutEffect(() => {
    controller.navigator = { pathname: () => path.current, navigate: (to) => navigate(to) };
    return () => {
      controller.navigator = undefined;
    };
  }, [controller, navigate]);
  return null;
}

/** The workspace state and actions; only inside `WorkspaceProvider`. */
export function useWorkspace(): WorkspaceApi {
  const api = useContext(WorkspaceContext);
  if (!api) throw new Error("useWorkspace outside WorkspaceProvider");
  return api;
}

// The workspace's state, for the workspace screen and its components.
//
// The `Workspace` screen renders `<WorkspaceProvider>` around everything it
// shows (inside the router, so `openTab` can leave a settings screen for "/").
// Components call `useWorkspace()` and read `tabs`, `openTabIds` (the tab bar
// shows `tabs` filtered by it, in `tabs` order), `activeTabId`, `sidebarWidth`,
// `workspaceError`, `renamingTabId`, `connectedServerIds` and `busyByTab`
// (absent = idle), and call its actions. The one `TerminalView` is wired as
//   <TerminalView ref={terminalRef} onInput={handleData} onResize={handleResize}
//                 onImagePaste={...} />
// and image paste and drop type their bracketed paths with
// `writeToActiveSession`. Kill and new-window actions use `getClient`,
// `setOpenTabIds`, `setActiveTabId`, `removeLocalTab` and `discoverRemote`;
// a session rename from the context menu calls `renameSessionIds` after the
// remote rename so the active tab keeps its place under its new id.
// Discovery, busy polling, the attach step and the close request run by
// themselves while the provider is mounted.
export {
  WorkspaceProvider,
  useWorkspace,
  type TerminalWiring,
  type WorkspaceActions,
  type WorkspaceApi,
  type WorkspaceProviderProps,
} from "./WorkspaceProvider";
export type {
  LocalTab,
  SshTab,
  TabRecord,
  WorkspaceClient,
  WorkspacePool,
  WorkspaceSnapshot,
} from "./types";
export {
  clampSidebarWidth,
  isLocalTmuxTab,
  localTmuxTabId,
  parseSshTabId,
  sshTabId,
  windowOf,
  sessionOf,
  SIDEBAR_MAX,
  SIDEBAR_MIN,
} from "./tabs";
export { errorText } from "./errors";

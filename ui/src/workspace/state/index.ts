// The workspace's state, for the workspace screen and its components.
//
// The `Workspace` screen renders `<WorkspaceProvider>` around everything it
// shows (inside the router, so `openTab` can leave a settings screen for "/").
// Components call `useWorkspace()`: what it gives, the snapshot and the
// actions, is the `WorkspaceApi` type (WorkspaceProvider.tsx), and the one
// `TerminalView` is wired through its `TerminalWiring`. Discovery, busy
// polling, the attach step and the close request run by themselves while the
// provider is mounted.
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

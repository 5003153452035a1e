// The interface's typed client of the local commands: pseudo-terminal
// sessions (`local_*`) and the local tmux server (`tmux_local_*`), as
// ../remote is for SSH. Every call goes through `platform`; no other module
// names these commands. Failures reject with the native command's error text.
import { platform, type UnlistenFn } from "../platform";

/** One "local-pty-output" event: text of one local session. */
export interface LocalOutputEvent {
  sessionId: string;
  data: string;
}

/** The "ssh-status" events the native half sends for local ids too ("disconnected": the program ended). */
export interface LocalStatusEvent {
  sessionId: string;
  status: string;
  message?: string;
}

export interface LocalTmuxSession {
  name: string;
  windows: number;
  attached: boolean;
  /** tmux's session id ("$3") and its server's pid, when listed. */
  id?: string;
  pid?: string;
}

export interface LocalTmuxWindow {
  index: number;
  name: string;
  active: boolean;
}

/** Pseudo-terminal sessions on this machine. */
export const localSessions = {
  /** Starts `command` (argv), or the user's login shell for null; the session id. */
  spawn: (command: string[] | null) => platform.invoke<string>("local_spawn", { command }),
  send: (sessionId: string, data: string) =>
    platform.invoke<void>("local_send", { sessionId, data }),
  sendKey: (sessionId: string, key: string) =>
    platform.invoke<void>("local_send_key", { sessionId, key }),
  resize: (sessionId: string, cols: number, rows: number) =>
    platform.invoke<void>("local_resize", { sessionId, cols, rows }),
  disconnect: (sessionId: string) => platform.invoke<void>("local_disconnect", { sessionId }),
  /** Output of every local session; the caller picks its own by `sessionId`. */
  onOutput: (listener: (event: LocalOutputEvent) => void): Promise<UnlistenFn> =>
    platform.listen<LocalOutputEvent>("local-pty-output", listener),
  /** Status of every session; a local one's "disconnected" means its program ended. */
  onStatus: (listener: (event: LocalStatusEvent) => void): Promise<UnlistenFn> =>
    platform.listen<LocalStatusEvent>("ssh-status", listener),
};

/** The local tmux server. */
export const localTmux = {
  listSessions: () => platform.invoke<LocalTmuxSession[]>("tmux_local_list_sessions"),
  /**
   * The id ("$3") of the session called exactly `name`, compared here: tmux
   * reads a target that begins with "$" as an id ("=$0" is the session $0).
   */
  findSession: async (name: string): Promise<string> => {
    const sessions = await platform.invoke<LocalTmuxSession[]>("tmux_local_list_sessions");
    const id = sessions.find((s) => s.name === name)?.id;
    if (id === undefined) throw `can't find session: ${name}`;
    return id;
  },
  listWindows: (sessionName: string) =>
    platform.invoke<LocalTmuxWindow[]>("tmux_local_list_windows", { sessionName }),
  /** The activity report of every local window (lines and a NOW line). */
  listActivity: () => platform.invoke<string>("tmux_local_list_activity"),
  capturePane: (sessionName: string, startLine?: number) =>
    platform.invoke<string>(
      "tmux_local_capture_pane",
      startLine === undefined ? { sessionName } : { sessionName, startLine },
    ),
  newWindow: (sessionName: string) =>
    platform.invoke<void>("tmux_local_new_window", { sessionName }),
  /** The name tmux stored (it may rewrite the one given), or null when the session is gone. */
  renameSession: (oldName: string, newName: string) =>
    platform.invoke<string | null>("tmux_local_rename_session", { oldName, newName }),
  resizeWindow: (sessionName: string, cols: number, rows: number) =>
    platform.invoke<void>("tmux_local_resize_window", { sessionName, cols, rows }),
  refreshClient: (sessionName: string) =>
    platform.invoke<void>("tmux_local_refresh_client", { sessionName }),
};

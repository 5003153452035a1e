// Shared records of the remote layer.

/** The `auth` argument of `ssh_connect`: exactly one key. */
export type AuthMethod =
  { Password: string } | { PrivateKey: { key: string; passphrase: string | null } };

/** The three ways a server record authenticates, after `normalizeAuthType`. */
export type AuthType = "password" | "passwordPrompt" | "privateKey";

/** One line of `tmux list-sessions` on the server. */
export interface RemoteSession {
  name: string;
  windows: number;
  attached: boolean;
  /** tmux's session id ("$3"), whatever the session is called. */
  id?: string;
  /** The pid of the tmux server that listed it: ids start again when it restarts. */
  pid?: string;
}

/** One line of `tmux list-windows` on the server. */
export interface RemoteWindow {
  index: number;
  name: string;
  active: boolean;
  /** tmux's window id ("@7"): stays the same whatever happens to indexes. */
  id?: string;
}

/** "ssh-shell-output" payload. */
export interface SshShellOutputEvent {
  sessionId: string;
  shellId: string;
  data: string;
}

/** "ssh-status" payload; `shellId` only on "shellClosed". */
export interface SshStatusEvent {
  sessionId: string;
  shellId?: string;
  status: string;
  message: string;
}

/** The fields of a `ServerRecord` that `resolveServerAuth` reads. */
export interface ServerAuthInput {
  id: string;
  authType?: string | null;
  host: string;
  username: string;
  /** The server's name in the list, shown when the user is asked. */
  name?: string;
  /** The server refused the password given last time: the question says so. */
  refused?: boolean;
}

/**
 * Asks the user for a server's password ("passwordPrompt" servers). Resolves
 * to the password, or null/empty when the user gives none (then
 * `resolveServerAuth` yields null: do not connect).
 */
export type PasswordPrompt = (server: {
  id: string;
  host: string;
  username: string;
  name?: string;
  refused?: boolean;
}) => Promise<string | null>;

/** Whether a connection failed because the server refused the credentials. */
export const isAuthRefused = (error: unknown) =>
  /^(Authentication failed|Password auth failed)/.test(String(error));

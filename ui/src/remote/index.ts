// Public API of the remote layer: the per-server SSH client and its remote
// tmux commands, the connection pool, the page-lifetime secret cache and the
// server credentials. Everything reaches the host
// through `platform` (ui/src/platform).
//
// Errors: every failing operation rejects with a plain error string, like the
// platform's own commands: the native command's text, or one of "Not connected",
// "No shell", "tmux session creation failed", "exec timed out after 10s: …",
// "Password prompt not initialized", and for a server that ran nothing "The
// server has no base64 command: …" or "The server did not run the command…",
// for a cut-off answer "The server's answer ended early". `String(e)` gives
// the text.

export type {
  AuthMethod,
  AuthType,
  RemoteSession,
  RemoteWindow,
  SshShellOutputEvent,
  SshStatusEvent,
  ServerAuthInput,
  PasswordPrompt,
} from "./types";
export { isAuthRefused } from "./types";

// The client, one per server: what each operation does, takes and answers is
// declared on `SshClient` itself (sshClient.ts), and what the workspace uses
// of it is the `WorkspaceClient` type (workspace/state/types.ts).
export {
  SshClient,
  forwardRelay,
  ATTACH_CANCELLED,
  EXEC_TIMEOUT_MS,
  TMUX_ENDED,
  TMUX_NOT_TAKEN,
  type OutputListener,
} from "./sshClient";

// The pool (one per page: `sshPool`) and the class for tests; its operations
// are declared on `SshConnectionPool` (pool.ts).
export { CONNECTION_CANCELLED, SshConnectionPool, sshPool, type PoolListener } from "./pool";

// The page-lifetime secret cache, the keychain accounts, the
// authType mapping and the credentials resolution.
export {
  SecretCache,
  secretCache,
  getSecret,
  saveSecret,
  deleteSecret,
  forgetServerCredentials,
  passwordAccount,
  keyAccount,
  passphraseAccount,
  normalizeAuthType,
  resolveServerAuth,
  setPasswordPrompt,
  registerPasswordPrompt,
  PASSWORD_PROMPT_MISSING,
} from "./credentials";

// The remote command lines and the parsers of their answers
// (pure functions; the client uses them).
export {
  quoteWord,
  base64Utf8,
  shellNeutralLine,
  findSession,
  refOf,
  badSessionName,
  EXEC_LINE_MAX,
  tooLongMessage,
  sendKeysCommands,
  utf8Pieces,
  type SessionRef,
  type SessionLike,
  PATH_PREFIX,
  withPath,
  parseAnswer,
  formatLiteral,
  ANSWER_START,
  ANSWER_END,
  type Answer,
  tmuxSessionName,
  listSessionsCommand,
  listWindowsCommand,
  listingCommand,
  parseListing,
  SESSION_FORMAT,
  WINDOW_FORMAT,
  ACTIVITY_FORMAT,
  REMOTE_ACTIVITY_COMMAND,
  type SessionListing,
  newSessionCommand,
  windowSizeLatestCommand,
  selectWindowCommand,
  paneCurrentPathCommand,
  newWindowCommand,
  renameSessionCommand,
  renameWindowCommand,
  killWindowCommand,
  killSessionCommand,
  captureCommand,
  listClientsCommand,
  refreshClientCommand,
  attachLine,
  parseSessions,
  parseWindows,
  parseClientTtys,
  parseLeadingInt,
  execTimeoutMessage,
  type WindowRef,
} from "./tmuxCommands";

// The long-lived tmux control client of each connected server (the client
// makes and owns it) and the gate on the number of exec channels.
export { TmuxControl, type ControlState } from "./tmuxControl";
export { ChannelGate, EXEC_CHANNELS } from "./channelGate";

// Writing a file to the server through exec (a pasted image for an SSH tab):
//   uploadFile(client, base64, extension, now?, { onProgress, signal }?): Promise<string>
//   (the server's path; several chunks in flight, a partial file removed)
export { uploadFile, UPLOAD_CHUNK, type UploadOptions } from "./upload";

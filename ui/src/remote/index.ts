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

// The client. Its operations:
//   connect(host, port, username, auth, serverId): Promise<string>
//   disconnect(): Promise<void>                      (never fails)
//   exec(command): Promise<string>   (a POSIX sh script; PATH prefix, 10 s limit)
//   run(command): Promise<Answer>    (the same, with the command's exit status)
//   tmuxListSessions(): Promise<RemoteSession[]>     (empty on any failure)
//   tmuxListWindows(session?): Promise<RemoteWindow[]>
//   tmuxListing(): Promise<SessionListing[]>  (all sessions and windows; fails
//     when the server did not answer; through the tmux control client)
//   tmuxActivity(): Promise<string>           (the activity report, likewise)
//   tmuxEnsureSession(cols, rows): Promise<string>
//   (a window is a WindowRef: tmux's window id "@7", or an index in the session)
//   tmuxSelectWindow(session, window): Promise<void>
//     (in our own client's session, once tmux has read what was typed)
//   tmuxNewWindow(session, after?): Promise<WindowRef>  (the new window's id)
//   tmuxRenameSession(oldName, newName): Promise<string>  (the name tmux stored)
//   tmuxRenameWindow(session, window, newName)
//   tmuxKillWindow(session, window) / tmuxKillSession(session)
//   tmuxCapture(session, window): Promise<string>
//   tmuxSendKeys(session, window, text): Promise<void>  (in pieces; fails at the first refused)
//   (a session is a SessionRef, { name, id?, pid? } as listed, or a name;
//   commands find it by id and server pid, or by exact name: findSession)
//   attachShell(cols, rows, listener, session?, signal?, onEnded?, window?): Promise<string>
//     (one at a time; the shell runs our tmux client alone, in a session of our
//     own grouped with `session`, found as above (ui/src/tmux/ownClient.ts),
//     and resolves once tmux lists it there; onEnded: the server ended it later)
//   closeShell(): Promise<void>   (once tmux has read what was typed)
//   tmuxResizeWindow(session, cols, rows) / tmuxRefreshSessionClients(session)  (never fail;
//     the refresh redraws our own client only)
//   shellWrite(text) / shellResize(cols, rows)
// Getters: sessionId, shellId, connected, serverId, tmuxSession, problem.
export {
  SshClient,
  forwardRelay,
  ATTACH_CANCELLED,
  EXEC_TIMEOUT_MS,
  TMUX_ENDED,
  TMUX_NOT_TAKEN,
  type OutputListener,
} from "./sshClient";

// The pool (one per page: `sshPool`) and the class for tests.
//   getOrConnect(serverId, host, port, username, auth): Promise<SshClient>
//   getClient(serverId): SshClient | undefined
//   getConnectedIds(): Set<string>
//   disconnectClient(serverId): Promise<void>       (never fails)
//   subscribe(cb): () => void   (returns the unsubscribe function)
//   unsubscribe(cb): void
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

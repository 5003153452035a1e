// Small stand-ins for the host, the pool and its clients in the workspace tests.
import { fakePlatform } from "../../../platform/testing/fakePlatform";
import { REMOTE_ACTIVITY_COMMAND } from "../../../remote/tmuxCommands";
import { memoryStorage, type ServerRecord } from "../../../store";
import type { TerminalEmulator, TerminalHandle } from "../../../terminal";
import { WorkspaceController } from "../controller";
import type { SessionLike } from "../../../remote/tmuxCommands";
import type { SshTab, WorkspaceClient, WorkspacePool } from "../types";

/** The name of a session given by ref or by name, as the logs show it. */
export const nameOf = (s: SessionLike | undefined) => (typeof s === "object" ? s.name : s);

/** The fake platform as these tests use it: commands without an answer answer null. */
export const quietPlatform = () => fakePlatform({ otherwise: () => null });

/** A client whose every call lands in `log`; answers come from `windows`. */
export class FakeClient implements WorkspaceClient {
  connected = true;
  shellId: string | undefined;
  private shells = 0;
  /** Ends the shell as the server would when its tmux client ends. */
  endShell: (() => void) | null = null;
  log: string[] = [];
  sink: ((text: string) => void) | null = null;
  sessions: Record<string, { index: number; name: string }[]> = {};
  capture = "";
  attachError: string | null = null;
  execAnswer: (command: string) => Promise<string> = async () => "";

  constructor(readonly name: string) {}

  exec(command: string) {
    this.log.push("exec");
    return this.execAnswer(command);
  }
  async tmuxListSessions() {
    return Object.entries(this.sessions).map(([name, w]) => ({
      name,
      windows: w.length,
      attached: false,
    }));
  }
  async tmuxListWindows(session?: SessionLike) {
    return (this.sessions[nameOf(session) ?? ""] ?? []).map((w) => ({ ...w, active: false }));
  }
  /** When set, the whole listing fails with it (a server that does not answer). */
  listingError: string | null = null;
  /** Per session name: the id and server pid the listing gives it, if any. */
  sessionIds: Record<string, { id: string; pid: string }> = {};
  async tmuxListing() {
    this.log.push("listing");
    if (this.listingError !== null) throw this.listingError;
    return Object.entries(this.sessions).map(([name, w]) => ({
      session: { name, windows: w.length, attached: false, ...this.sessionIds[name] },
      windows: w.map((window) => ({ ...window, active: false })),
    }));
  }
  tmuxActivity() {
    return this.exec(REMOTE_ACTIVITY_COMMAND);
  }
  async tmuxEnsureSession(cols: number, rows: number) {
    this.log.push(`ensure ${cols}x${rows}`);
    this.sessions["plvr-" + this.name] = [{ index: 0, name: "zsh" }];
    return "plvr-" + this.name;
  }
  async tmuxSelectWindow(s: SessionLike, index: number) {
    this.log.push(`select ${nameOf(s)}:${index}`);
  }
  async tmuxRenameWindow(s: SessionLike, index: number, name: string) {
    this.log.push(`rename ${nameOf(s)}:${index} ${name}`);
  }
  async tmuxRenameSession(old: SessionLike, newName: string) {
    this.log.push(`rename-session ${nameOf(old)} ${newName}`);
    return newName;
  }
  async tmuxNewWindow(s: SessionLike) {
    this.log.push(`new-window ${nameOf(s)}`);
    return 0;
  }
  async tmuxKillWindow(s: SessionLike, index: number) {
    this.log.push(`kill-window ${nameOf(s)}:${index}`);
  }
  async tmuxKillSession(s: SessionLike) {
    this.log.push(`kill-session ${nameOf(s)}`);
  }
  async tmuxCapture(s: SessionLike, index: number) {
    this.log.push(`capture ${nameOf(s)}:${index}`);
    return this.capture;
  }
  async attachShell(
    cols: number,
    rows: number,
    listener: (t: string) => void,
    session?: SessionLike,
    _signal?: AbortSignal,
    onEnded?: () => void,
    window?: number | string,
  ) {
    this.log.push(`attach ${nameOf(session)}:${window} ${cols}x${rows}`);
    this.sink = listener;
    this.shellId = undefined;
    if (this.attachError) throw this.attachError;
    const id = `shell-${++this.shells}`;
    this.shellId = id;
    this.endShell = () => {
      if (this.shellId !== id) return;
      this.shellId = undefined;
      onEnded?.();
    };
    return id;
  }
  async closeShell() {
    this.log.push("close-shell");
    this.shellId = undefined;
  }
  async tmuxResizeWindow(s: SessionLike, cols: number, rows: number) {
    this.log.push(`tmux-resize ${nameOf(s)} ${cols}x${rows}`);
  }
  async tmuxRefreshSessionClients(s: SessionLike) {
    this.log.push(`refresh ${nameOf(s)}`);
  }
  async tmuxSendKeys(s: SessionLike, window: number | string, text: string) {
    this.log.push(`send-keys ${nameOf(s)}:${window} ${text}`);
  }
  async shellWrite(text: string) {
    this.log.push(`write ${text}`);
  }
  async shellResize(cols: number, rows: number) {
    this.log.push(`shell-resize ${cols}x${rows}`);
  }
}

export class FakePool implements WorkspacePool<FakeClient> {
  clients = new Map<string, FakeClient>();
  connecting: Record<string, (c: FakeClient) => Promise<FakeClient>> = {};
  log: string[] = [];

  async getOrConnect(serverId: string): Promise<FakeClient> {
    this.log.push("connect " + serverId);
    const client = new FakeClient(serverId);
    const made = await (this.connecting[serverId]?.(client) ?? client);
    this.clients.set(serverId, made);
    this.log.push("connected " + serverId);
    return made;
  }
  getClient(serverId: string) {
    const c = this.clients.get(serverId);
    return c?.connected ? c : undefined;
  }
  getConnectedIds() {
    return new Set([...this.clients].filter(([, c]) => c.connected).map(([id]) => id));
  }
  async disconnectClient(serverId: string) {
    this.clients.delete(serverId);
  }
  subscribe() {
    return () => {};
  }
}

export class FakeTerminal implements TerminalHandle {
  private written = "";
  /** The model the view draws (a plain shell's kept screen), if any. */
  model: TerminalEmulator | null = null;
  size = { cols: 100, rows: 30 };
  resets = 0;
  /** What was written since the last reset, or the shown model's rows. */
  get screen(): string {
    if (!this.model) return this.written;
    const rows = [...this.model.getScrollbackLines(), ...this.model.getScreenLines()];
    return rows
      .map((l) => l.text().replace(/ +$/, ""))
      .join("\n")
      .replace(/\n+$/, "");
  }
  set screen(text: string) {
    this.written = text;
  }
  write(text: string) {
    if (this.model) this.model.write(text);
    else this.written += text;
  }
  showModel(model: TerminalEmulator | null) {
    this.model = model;
  }
  reset() {
    this.resets++;
    if (this.model) this.model.reset();
    else this.written = "";
  }
  fit() {
    return this.size;
  }
  focus() {}
  getSelection() {
    return "";
  }
  clearSelection() {}
  isBracketedPaste() {
    return false;
  }
}

/** A remote tab record as discovery makes them. */
export const sshTab = (
  serverId: string,
  sessionName: string,
  windowIndex: number,
  windowName = "",
): SshTab => ({
  id: `${serverId}:${sessionName}:${windowIndex}`,
  type: "ssh",
  serverId,
  sessionName,
  windowIndex,
  windowName,
  serverName: serverId,
});

export const server = (id: string, extra: Partial<ServerRecord> = {}): ServerRecord => ({
  id,
  name: "name-" + id,
  host: "h",
  port: 22,
  username: "u",
  authType: "password",
  createdAt: 0,
  ...extra,
});

export function makeController(stored: Record<string, string> = {}) {
  const pool = new FakePool();
  const storage = memoryStorage(stored);
  const ws = new WorkspaceController({
    pool,
    resolveAuth: async () => ({ Password: "pw" }),
    storage,
  });
  const terminal = new FakeTerminal();
  ws.setTerminal(terminal);
  return { ws, pool, storage, terminal };
}

/** Lets pending promise chains run (no timers involved). */
export async function settle(rounds = 20): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}

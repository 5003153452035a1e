// The interface's object for one SSH server. It holds the native
// session id and at most one interactive shell, follows "ssh-status" and
// "ssh-shell-output" for its own session, and drives tmux on the server
// through `ssh_exec`. It keeps no tmux state of its own.
import { platform, type UnlistenFn } from "../platform";
import { ChannelGate, isRefusedChannel } from "./channelGate";
import { TmuxControl, type ControlChannel } from "./tmuxControl";
import {
  ACTIVITY_TMUX_COMMANDS,
  attachLine,
  captureCommand,
  execTimeoutMessage,
  killSessionCommand,
  killWindowCommand,
  LISTING_TMUX_COMMANDS,
  listingCommand,
  listSessionsCommand,
  listWindowsCommand,
  newSessionCommand,
  newWindowCommand,
  paneCurrentPathCommand,
  parseClientTtys,
  parseLeadingInt,
  parseListing,
  parseListingAnswer,
  parseSessions,
  parseAnswer,
  parseWindows,
  REMOTE_ACTIVITY_COMMAND,
  refreshClientCommand,
  renameSessionCommand,
  renameWindowCommand,
  SESSION,
  tmuxLine,
  tmuxSessionName,
  windowSizeLatestCommand,
  withPath,
  badSessionName,
  EXEC_LINE_MAX,
  sendKeysCommands,
  tooLongMessage,
  type Answer,
  type SessionLike,
  type SessionListing,
  type WindowRef,
} from "./tmuxCommands";
import {
  FOCUS_IN,
  FOCUS_OUT,
  attached,
  ownClientScript,
  ownClientsArgs,
  ownTarget,
  parseOwnClients,
  readUpToFocusIn,
  readUpToFocusOut,
  TMUX_ENDED,
  TMUX_NOT_TAKEN,
  untilClient,
  type OwnClient,
} from "../tmux/ownClient";
import { isOwnSession, newOwnSessionName } from "../tmux/ownSessions";
import type {
  AuthMethod,
  RemoteSession,
  RemoteWindow,
  SshShellOutputEvent,
  SshStatusEvent,
} from "./types";

/** Output of the client's session; `shellId` names the shell that printed it. */
export type OutputListener = (text: string, shellId?: string) => void;

/** The limit of one `exec`, in milliseconds (the error names it in seconds). */
export const EXEC_TIMEOUT_MS = 10_000;

/** The error of an attach that a newer one overtook. */
export const ATTACH_CANCELLED = "Attach cancelled";

// The attach errors, shared with local tabs; the banner puts them in the interface's language.
export { TMUX_ENDED, TMUX_NOT_TAKEN } from "../tmux/ownClient";

/** How long an attach waits for tmux to take its terminal. */
export const ATTACH_OWN_MS = 10_000;

/** How long a switch or a closing shell waits for tmux to read what was typed. */
export const DRAIN_MS = 10_000;

const ignore = () => {};

/** The last line a failed attach printed, without its escapes ("no sessions"). */
function lastLine(text: string): string {
  // eslint-disable-next-line no-control-regex
  const plain = text.replace(/\x1b\[[0-9;?]*[A-Za-z]/g, "").replace(/\r/g, "");
  const lines = plain.split("\n").map((l) => l.trim());
  return lines.filter((l) => l !== "").at(-1) ?? "no output";
}

export class SshClient {
  private _sessionId: string | undefined;
  private _connected = false;
  private _shellId: string | undefined;
  /** Our session that the shell's tmux client is attached to (ui/src/tmux). */
  private ownSession: string | undefined;
  /** Input was written to the shell since tmux was last seen to have read all of it. */
  private unread = false;
  /** The focus we last wrote to our client ("in" as tmux starts it). */
  private focus: "in" | "out" = "in";
  private outputListener: OutputListener | undefined;
  /** Told when the server ends the client's shell (its tmux client ended). */
  private shellEnded: (() => void) | undefined;
  /** Shells the server ended while `ssh_open_shell` had not answered yet. */
  private endedEarly = new Set<string>();
  private outputSub: UnlistenFn | undefined;
  private statusSub: UnlistenFn | undefined;
  private _serverId: string | undefined;
  private attachQueue: Promise<unknown> = Promise.resolve();
  private _problem: string | null = null;
  /** Exec channels open at once, fewer after the server refused one. */
  private readonly gate = new ChannelGate();
  /** The long-lived tmux control client, made at the first listing or report. */
  private control: TmuxControl | undefined;
  /** While the control channel opens: output and closes of shells not yet known. */
  private early: SshShellOutputEvent[] | null = null;
  /** The control client's channel, by which its output and end are told apart. */
  private controlShellId: string | undefined;
  private earlyClosed = new Set<string>();

  /** The native SSH session id; undefined before `connect` and after `disconnect`. */
  get sessionId(): string | undefined {
    return this._sessionId;
  }
  /** The one interactive shell opened by `attachShell`, if any. */
  get shellId(): string | undefined {
    return this._shellId;
  }
  /** True from a successful `connect` until its shell or session is reported gone, or `disconnect`. */
  get connected(): boolean {
    return this._connected;
  }
  get serverId(): string | undefined {
    return this._serverId;
  }
  /**
   * Why the server runs none of our commands (what it is missing, or what
   * its login shell said), as the latest answer showed; null once one ran.
   */
  get problem(): string | null {
    return this._problem;
  }
  /** "plvr-" + the server id: the tmux session this client creates. */
  get tmuxSession(): string {
    return tmuxSessionName(this._serverId ?? "");
  }

  async connect(
    host: string,
    port: number,
    username: string,
    auth: AuthMethod,
    serverId: string,
  ): Promise<string> {
    const sessionId = await platform.invoke<string>("ssh_connect", { host, port, username, auth });
    this._sessionId = sessionId;
    this._connected = true;
    this._serverId = serverId;
    const outputSub = await platform.listen<SshShellOutputEvent>("ssh-shell-output", (event) => {
      if (event.sessionId !== this._sessionId || this._sessionId === undefined) return;
      this.output(event);
    });
    const statusSub = await platform.listen<SshStatusEvent>("ssh-status", (event) => {
      if (event.status === "shellClosed" && event.sessionId === this._sessionId) {
        if (this.early !== null && event.shellId !== this._shellId && event.shellId) {
          if (this.earlyClosed.size < 64) this.earlyClosed.add(event.shellId);
        }
        if (this.controlShellId !== undefined && event.shellId === this.controlShellId) {
          this.controlShellId = undefined;
          this.control?.ended();
          return;
        }
      }
      if (event.status === "shellClosed") {
        // The shell ran tmux and nothing else: tmux has ended (detached,
        // its session or server gone). The connection itself still stands.
        if (event.shellId !== undefined && event.shellId !== this._shellId) {
          if (this.endedEarly.size < 64) this.endedEarly.add(event.shellId);
        }
        if (this._shellId !== undefined && event.shellId === this._shellId) {
          const ended = this.shellEnded;
          this._shellId = undefined;
          this.ownSession = undefined;
          this.outputListener = undefined;
          this.shellEnded = undefined;
          ended?.();
        }
      } else if (event.status === "disconnected") {
        if (this._sessionId !== undefined && event.sessionId === this._sessionId) {
          this._connected = false;
          this.control?.stop();
        }
      }
    });
    // A `disconnect` may have run while the subscriptions were being made.
    if (this._sessionId !== sessionId) {
      outputSub();
      statusSub();
    } else {
      this.outputSub = outputSub;
      this.statusSub = statusSub;
    }
    return sessionId;
  }

  private output(event: SshShellOutputEvent): void {
    if (this.controlShellId !== undefined && event.shellId === this.controlShellId) {
      this.control?.feed(event.data);
      return;
    }
    // The control channel's id is not known yet: output of a shell other than
    // the attached one waits until it is.
    if (this.early !== null && event.shellId !== this._shellId) {
      if (this.early.length < 256) this.early.push(event);
      return;
    }
    this.outputListener?.(event.data, event.shellId);
  }

  /** The control client's channel: no terminal, its output routed by id. */
  private controlChannel(): ControlChannel {
    return {
      open: async (command) => {
        const sessionId = this._sessionId;
        if (sessionId === undefined || !this._connected) throw "Not connected";
        this.early = [];
        this.earlyClosed.clear();
        let id: string | undefined;
        try {
          id = await platform.invoke<string>("ssh_open_shell", {
            sessionId,
            cols: 80,
            rows: 24,
            command,
            pty: false,
          });
          return id;
        } finally {
          const early = this.early ?? [];
          const closed = id !== undefined && this.earlyClosed.has(id);
          this.early = null;
          this.earlyClosed.clear();
          if (id !== undefined && !closed) this.controlShellId = id;
          for (const event of early) this.output(event);
          if (closed) queueMicrotask(() => this.control?.ended());
        }
      },
      write: (shellId, data) => platform.invoke("ssh_shell_write", { shellId, data }),
      close: (shellId) => {
        if (shellId === this.controlShellId) this.controlShellId = undefined;
        return platform.invoke("ssh_shell_close", { shellId });
      },
    };
  }

  /** The control client, started when it is not running (and the client is connected). */
  private controlClient(): TmuxControl | undefined {
    if (this._sessionId === undefined || !this._connected) return undefined;
    this.control ??= new TmuxControl(this.controlChannel());
    const state = this.control.state;
    if (state === "stopped") this.control.start();
    return this.control;
  }

  async disconnect(): Promise<void> {
    this.control?.stop();
    this.control = undefined;
    if (this._shellId !== undefined) {
      const shellId = this._shellId;
      this._shellId = undefined;
      this.ownSession = undefined;
      this.outputListener = undefined;
      this.shellEnded = undefined;
      await platform.invoke("ssh_shell_close", { shellId }).catch(ignore);
    }
    this.outputSub?.();
    this.statusSub?.();
    this.outputSub = undefined;
    this.statusSub = undefined;
    if (this._sessionId !== undefined) {
      const sessionId = this._sessionId;
      this._sessionId = undefined;
      this._connected = false;
      await platform.invoke("ssh_disconnect", { sessionId }).catch(ignore);
    }
  }

  /**
   * Runs a command line on the server (PATH prefix added); its stdout and
   * stderr. `data`, a base64 word, reaches the command as "$1".
   */
  async exec(command: string, data?: string | string[]): Promise<string> {
    return (await this.run(command, data)).output;
  }

  /**
   * Runs a command line on the server; what it printed (stdout and stderr)
   * and its exit status. Fails when the server did not run it.
   */
  run(command: string, data?: string | string[]): Promise<Answer> {
    const sessionId = this._sessionId;
    if (sessionId === undefined) return Promise.reject("Not connected");
    let line: string;
    try {
      line = withPath(command, data);
    } catch (err) {
      return Promise.reject(err);
    }
    // A line the server cannot take would cost the whole connection.
    if (line.length > EXEC_LINE_MAX) return Promise.reject(tooLongMessage(line.length));
    return new Promise<Answer>((resolve, reject) => {
      const started = Date.now();
      const timedOut = () => execTimeoutMessage(EXEC_TIMEOUT_MS / 1000, command);
      // The time limit counts from the call: one still waiting for a channel
      // when it runs out never opens one.
      const entry = this.gate.enter();
      const timer = setTimeout(() => {
        entry.cancel();
        reject(timedOut());
      }, EXEC_TIMEOUT_MS);
      void entry.ready.then(() =>
        this.send(sessionId, line, started, timer, resolve, reject, timedOut),
      );
    });
  }

  private send(
    sessionId: string,
    line: string,
    started: number,
    timer: ReturnType<typeof setTimeout>,
    resolve: (answer: Answer) => void,
    reject: (error: unknown) => void,
    timedOut: () => string,
  ): void {
    // The native half ends the command at the same limit (hangs it up and
    // closes its channel), so a command the page gave up on does not stay
    // on the server.
    const timeoutMs = Math.max(1, EXEC_TIMEOUT_MS - (Date.now() - started));
    // Standard error after the rest: the script's own output is all on
    // standard output (between its start and end lines), and what the
    // login shell printed on standard error must not land inside it.
    platform
      .invoke<string>("ssh_exec", { sessionId, command: line, stderrLast: true, timeoutMs })
      .then(
        (raw) => {
          this.gate.leave(false);
          clearTimeout(timer);
          const answer = parseAnswer(raw);
          if ("error" in answer) {
            if (answer.ranNothing) this._problem = answer.error;
            reject(answer.error);
          } else {
            this._problem = null;
            resolve(answer);
          }
        },
        (err) => {
          this.gate.leave(isRefusedChannel(err));
          clearTimeout(timer);
          reject(String(err).startsWith("Exec timed out") ? timedOut() : err);
        },
      );
  }

  /**
   * Every session (ours left out) with its windows, in tmux's order; fails
   * when the server did not answer, which is not the same as no sessions.
   * Asked of the control client when it runs, otherwise in one exec.
   */
  async tmuxListing(): Promise<SessionListing[]> {
    const control = this.controlClient();
    let listing: SessionListing[];
    if (control?.state === "running") {
      const [sessions, windows] = await control.request("listing", LISTING_TMUX_COMMANDS);
      // No server or no session: tmux answers with an error and no lines.
      listing = parseListing(sessions.lines.join("\n"), windows.lines.join("\n"));
    } else {
      listing = parseListingAnswer(await this.exec(listingCommand()));
      // A server that has sessions again gets its control client again.
      if (listing.length > 0 && control?.state === "noSessions") control.start();
    }
    return listing.filter((s) => !isOwnSession(s.session.name));
  }

  /**
   * The activity report (lines of session, index, activity time and window
   * id, then the NOW line of the server's clock), our own sessions left out.
   * Empty, without asking, while the server has no session at all.
   */
  async tmuxActivity(): Promise<string> {
    const control = this.controlClient();
    let report: string;
    if (control?.state === "noSessions") return "";
    if (control?.state === "running") {
      const answers = await control.request("activity", ACTIVITY_TMUX_COMMANDS);
      report = answers.flatMap((a) => (a.ok ? a.lines : [])).join("\n");
    } else {
      report = await this.exec(REMOTE_ACTIVITY_COMMAND);
    }
    return report
      .split("\n")
      .filter((line) => !isOwnSession(line))
      .join("\n");
  }

  /** The user's sessions; ours (ui/src/tmux/ownSessions.ts) are left out. */
  async tmuxListSessions(): Promise<RemoteSession[]> {
    try {
      return parseSessions(await this.exec(listSessionsCommand())).filter(
        (s) => !isOwnSession(s.name),
      );
    } catch {
      return [];
    }
  }

  async tmuxListWindows(session?: SessionLike): Promise<RemoteWindow[]> {
    try {
      const { output, status } = await this.run(listWindowsCommand(session ?? this.tmuxSession));
      return status === 0 ? parseWindows(output) : [];
    } catch {
      return [];
    }
  }

  async tmuxEnsureSession(cols: number, rows: number): Promise<string> {
    const existing = await this.tmuxListSessions();
    if (existing.length > 0) return existing[0].name;
    const name = this.tmuxSession;
    await this.exec(newSessionCommand(name, cols, rows));
    await this.exec(windowSizeLatestCommand(name)).catch(ignore);
    const after = await this.tmuxListSessions();
    if (after.length === 0) throw "tmux session creation failed";
    return name;
  }

  /** Runs a command on one session; fails with what tmux (or the session lookup) said. */
  private async checked(what: string, command: string): Promise<string> {
    const { output, status } = await this.run(command);
    if (status !== 0) throw `${what}: ${output.trim() || "failed"}`;
    return output;
  }

  /**
   * Shows the window in our tmux client: selected in our own session, never
   * in the user's, so the user's other clients stay where they are. What was
   * typed before goes to the window shown then: the selection waits until
   * tmux has read it.
   */
  async tmuxSelectWindow(session: SessionLike, window: WindowRef): Promise<void> {
    void session;
    const own = this.ownSession;
    const shellId = this._shellId;
    if (own === undefined || shellId === undefined) throw "No shell";
    await this.drain();
    try {
      // Our session's name is exact and ours; tmux refuses a window not in it.
      await this.checked(
        "tmux select-window",
        tmuxLine(["select-window", "-t", ownTarget(own, window)]),
      );
    } finally {
      await this.refocus(shellId);
    }
  }

  /** Our own session's clients, as tmux lists them (none when it has no such session). */
  private async ownClients(own: string): Promise<OwnClient[] | null> {
    const { output, status } = await this.run(tmuxLine(ownClientsArgs(own)));
    return status === 0 ? parseOwnClients(output) : [];
  }

  /**
   * Waits until tmux has read everything written to the shell: a focus
   * change written after it shows in our client's flags once tmux has read
   * it. Writes made meanwhile are waited for too. Ends focused-out when
   * anything was written (the caller writes the focus-in back: `refocus`).
   */
  private async drain(): Promise<void> {
    const shellId = this._shellId;
    const own = this.ownSession;
    for (let round = 0; round < 8 && this.unread; round++) {
      if (shellId === undefined || own === undefined || this._shellId !== shellId) return;
      this.unread = false;
      const out = this.focus === "in";
      try {
        await platform.invoke("ssh_shell_write", { shellId, data: out ? FOCUS_OUT : FOCUS_IN });
      } catch {
        return;
      }
      this.focus = out ? "out" : "in";
      const outcome = await untilClient(
        () => this.ownClients(own),
        out ? readUpToFocusOut : readUpToFocusIn,
        { timeoutMs: DRAIN_MS, ended: () => this._shellId !== shellId },
      );
      if (outcome === "timeout") console.warn("[ssh] tmux did not read the typed input in time");
      if (outcome !== "yes") return;
    }
  }

  /** Our client's focus back in, after a drain that left it out. */
  private async refocus(shellId: string): Promise<void> {
    if (this.focus === "in" || this._shellId !== shellId) return;
    this.focus = "in";
    await platform.invoke("ssh_shell_write", { shellId, data: FOCUS_IN }).catch(ignore);
  }

  /** Closes the shell once tmux has read what was typed into it; our session ends with it. */
  async closeShell(): Promise<void> {
    const shellId = this._shellId;
    if (shellId === undefined) return;
    await this.drain();
    if (this._shellId !== shellId) return;
    this._shellId = undefined;
    this.ownSession = undefined;
    this.shellEnded = undefined;
    this.outputListener = undefined;
    await platform.invoke("ssh_shell_close", { shellId }).catch(ignore);
  }

  /** A new window after the session's current one, in `after`'s directory; its id. */
  async tmuxNewWindow(session: SessionLike, after?: WindowRef | null): Promise<WindowRef> {
    let dir: string | undefined;
    if (after !== undefined && after !== null) {
      try {
        // The path as it is (spaces included), without the line end.
        const { output, status } = await this.run(paneCurrentPathCommand(session, after));
        const answer = output.replace(/\n$/, "");
        if (status === 0 && answer.startsWith("/")) dir = answer;
      } catch {
        // the window opens without a directory
      }
    }
    const answer = (await this.checked("tmux new-window", newWindowCommand(session, dir))).trim();
    if (/^@\d+$/.test(answer)) return answer;
    const index = parseLeadingInt(answer);
    if (Number.isNaN(index)) throw "tmux new-window: " + (answer || "no window");
    return index;
  }

  /** The session's new name as tmux stored it. */
  async tmuxRenameSession(old: SessionLike, newName: string): Promise<string> {
    const bad = badSessionName(newName);
    if (bad) throw bad;
    const text = (
      await this.checked("tmux rename-session", renameSessionCommand(old, newName))
    ).replace(/\n$/, "");
    if (text === "") throw "tmux rename-session: the session is gone";
    return text;
  }

  async tmuxRenameWindow(session: SessionLike, window: WindowRef, newName: string): Promise<void> {
    await this.checked("tmux rename-window", renameWindowCommand(session, window, newName));
  }

  async tmuxKillWindow(session: SessionLike, window: WindowRef): Promise<void> {
    await this.checked("tmux kill-window", killWindowCommand(session, window));
  }

  async tmuxKillSession(session: SessionLike): Promise<void> {
    await this.checked("tmux kill-session", killSessionCommand(session));
  }

  /** The pane's text with escapes; empty when the window is not there. */
  async tmuxCapture(session: SessionLike, window: WindowRef): Promise<string> {
    const { output, status } = await this.run(captureCommand(session, window));
    return status !== 0 || output.startsWith("can't find") ? "" : output;
  }

  /**
   * Types text into one window's active pane through tmux, in pieces tmux
   * takes; fails at the first piece tmux refuses (the rest is not sent).
   */
  async tmuxSendKeys(session: SessionLike, window: WindowRef, text: string): Promise<void> {
    for (const { command, data } of sendKeysCommands(session, window, text)) {
      const { output, status } = await this.run(command, data);
      if (status !== 0) throw "tmux send-keys: " + (output.trim() || "failed");
    }
  }

  /**
   * Opens the client's one shell running tmux attached to `session`, and
   * resolves with its id once tmux has taken the terminal (seen in its
   * output), so keys sent from then on reach tmux. Attaches of one client run
   * one after another; one whose `signal` fired meanwhile (a newer attach
   * overtook it) closes the shell it opened and fails with ATTACH_CANCELLED,
   * and one that fails leaves no shell open. `onEnded` is told when the
   * server ends the shell later (tmux detached or its session went away).
   * The client attaches to a session of our own grouped with `session`,
   * showing `window` (ui/src/tmux/ownClient.ts).
   */
  attachShell(
    cols: number,
    rows: number,
    listener: OutputListener,
    session?: SessionLike | null,
    signal?: AbortSignal,
    onEnded?: () => void,
    window?: WindowRef,
  ): Promise<string> {
    const run = this.attachQueue.then(() =>
      this.openShell(cols, rows, listener, session, signal, onEnded, window),
    );
    this.attachQueue = run.catch(ignore);
    return run;
  }

  private async openShell(
    cols: number,
    rows: number,
    listener: OutputListener,
    session: SessionLike | null | undefined,
    signal: AbortSignal | undefined,
    onEnded: (() => void) | undefined,
    window: WindowRef | undefined,
  ): Promise<string> {
    const sessionId = this._sessionId;
    if (sessionId === undefined) throw "Not connected";
    if (signal?.aborted) throw ATTACH_CANCELLED;
    // The old shell goes once tmux has read what was typed into it.
    await this.closeShell();
    if (signal?.aborted) throw ATTACH_CANCELLED;
    // What tmux said when it could not attach, for the error.
    let said = "";
    let ended = false;
    let wake = ignore;
    const watch: OutputListener = (text, from) => {
      listener(text, from);
      said = (said + text).slice(-4096);
      // tmux draws once it has the terminal: ask it now.
      wake();
    };
    this.outputListener = watch;
    this.shellEnded = () => (ended = true);
    const target = session ?? this.tmuxSession;
    const own = newOwnSessionName();
    const shellId = await platform.invoke<string>("ssh_open_shell", {
      sessionId,
      cols,
      rows,
      // The group is the session's id, found by attachLine: never a name.
      command: attachLine(target, ownClientScript(own, SESSION, window)),
    });
    const gone = async (error: unknown): Promise<never> => {
      if (this._shellId === shellId) {
        this._shellId = undefined;
        this.ownSession = undefined;
        this.shellEnded = undefined;
      }
      if (this.outputListener === watch) this.outputListener = undefined;
      await platform.invoke("ssh_shell_close", { shellId }).catch(ignore);
      throw error;
    };
    if (signal?.aborted || this._sessionId !== sessionId) return gone(ATTACH_CANCELLED);
    this._shellId = shellId;
    this.ownSession = own;
    this.unread = false;
    this.focus = "in";
    if (this.endedEarly.delete(shellId)) ended = true;
    this.endedEarly.clear();
    // Ready once tmux lists our client in our session: its terminal is then
    // tmux's (raw, keys go to tmux), whatever tmux wrote to it or not.
    const outcome = await untilClient(() => this.ownClients(own), attached, {
      timeoutMs: ATTACH_OWN_MS,
      signal,
      ended: () => ended || this._shellId !== shellId,
      nudge: (w) => (wake = w),
    });
    wake = ignore;
    if (outcome === "aborted") return gone(ATTACH_CANCELLED);
    if (outcome === "timeout") return gone(TMUX_NOT_TAKEN);
    if (outcome === "gone") {
      return gone(ended ? TMUX_ENDED + lastLine(said) : ATTACH_CANCELLED);
    }
    if (this._shellId !== shellId) throw ATTACH_CANCELLED;
    this.shellEnded = onEnded;
    return shellId;
  }

  /**
   * Sends nothing. The window follows the tmux client of the attached shell,
   * whose size `shellResize` sets, by the session's own window-size rule;
   * `resize-window` would pin it (window-size manual) for every other client
   * and after we detach.
   */
  async tmuxResizeWindow(
    ...size: [session: SessionLike, cols: number, rows: number]
  ): Promise<void> {
    void size;
  }

  /**
   * Redraws our own client (the terminal was cleared); the user's other
   * clients draw themselves and are left alone.
   */
  async tmuxRefreshSessionClients(session: SessionLike): Promise<void> {
    void session;
    const own = this.ownSession;
    if (own === undefined) return;
    const target = ownTarget(own).slice(0, -1);
    let ttys: string[];
    try {
      const { output, status } = await this.run(
        tmuxLine(["list-clients", "-t", target, "-F", "#{client_tty}"]),
      );
      if (status !== 0) return;
      ttys = parseClientTtys(output);
    } catch {
      return;
    }
    for (const tty of ttys) this.exec(refreshClientCommand(tty)).catch(ignore);
  }

  async shellWrite(text: string): Promise<void> {
    if (this._shellId === undefined) throw "No shell";
    this.unread = true;
    await platform.invoke("ssh_shell_write", { shellId: this._shellId, data: text });
  }

  async shellResize(cols: number, rows: number): Promise<void> {
    if (this._shellId === undefined) throw "No shell";
    await platform.invoke("ssh_shell_resize", { shellId: this._shellId, cols, rows });
  }
}

/**
 * Asks the server of SSH session `sessionId` to listen on its loopback
 * `remotePort` and carry each connection to the relay's hook socket beside
 * the application: `{ status: "forwarding" }`, or "unavailable" when the
 * server would not listen there.
 */
export function forwardRelay(sessionId: string, remotePort: number): Promise<{ status: string }> {
  return platform.invoke<{ status: string }>("ssh_forward_relay", { sessionId, remotePort });
}

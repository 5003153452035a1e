// The roads to local sessions: a local tmux tab runs our tmux client on a
// pseudo-terminal of its own, attached to a session of our own grouped with
// the user's (ui/src/tmux/ownClient.ts), a plain shell tab the user's login
// shell. Each tab has one; it starts the session on first show, follows its
// output and sees it end (the native half reports "disconnected" for the
// local id).
import { localSessions, localTmux, type LocalOutputEvent } from "../../local";
import type { UnlistenFn } from "../../platform";
import {
  attached,
  ownClientScript,
  sessionIdWord,
  TMUX_NOT_TAKEN,
  untilClient,
  type OwnClient,
} from "../../tmux/ownClient";
import { newOwnSessionName } from "../../tmux/ownSessions";
import {
  log,
  type AttachStep,
  type Attachment,
  type AttachmentHost,
  type Size,
} from "./attachment";
import { errorText } from "./errors";
import type { LocalScreens } from "./localScreens";
import { isLocalTmuxTab, toCrLf } from "./tabs";
import type { LocalTab, TabRecord } from "./types";

/** How long a local tmux tab waits for tmux to take its terminal. */
export const LOCAL_OWN_MS = 10_000;
/** Output, or input, held for a session that is not ready yet, at most. */
const HELD_MAX = 1 << 20;

export interface LocalAttachmentHost extends AttachmentHost {
  findTab(id: string): TabRecord | undefined;
  /** Changes one record in place (its id stays). */
  replaceTab(id: string, change: (tab: TabRecord) => TabRecord): void;
}

class Bounded {
  items: string[] = [];
  private bytes = 0;
  push(text: string): boolean {
    if (this.bytes + text.length > HELD_MAX) return false;
    this.items.push(text);
    this.bytes += text.length;
    return true;
  }
  take(): string[] {
    const items = this.items;
    this.items = [];
    this.bytes = 0;
    return items;
  }
}

export class LocalAttachment implements Attachment {
  readonly reattaches: boolean;
  private readonly tmux: boolean;
  private sessionId: string | null;
  private starting: Promise<string | null> | null = null;
  private ended = false;
  /** Output of a session not known yet, or not yet routed (a tmux tab being attached). */
  private heldOutput: LocalOutputEvent[] | null = [];
  private heldBytes = 0;
  private routed = false;
  /** Input for a session not ready yet (keys typed while it was shown). */
  private heldInput = new Bounded();
  /** tmux has taken the terminal (a plain shell: always). */
  private owned: boolean;
  /** Our session that the tab's tmux client attaches to. */
  private ownSession: string | null = null;
  private wakeOwned: () => void = () => {};
  private unlisten: Promise<UnlistenFn>[] = [];
  private disposed = false;

  constructor(
    private readonly tabId: string,
    tab: LocalTab,
    private readonly host: LocalAttachmentHost,
    private readonly screens: LocalScreens,
  ) {
    this.tmux = isLocalTmuxTab(tab);
    this.reattaches = this.tmux;
    this.owned = !this.tmux;
    // A session started by an earlier workspace: taken as running.
    this.sessionId = tab.sessionId ?? null;
    if (this.sessionId !== null) {
      this.heldOutput = null;
      this.owned = true;
      this.listen();
    }
  }

  get alive(): boolean {
    return this.sessionId !== null && !this.ended && this.owned;
  }

  /** The local session id, once started. */
  get session(): string | null {
    return this.sessionId;
  }

  serves(tab: TabRecord): boolean {
    return tab.id === this.tabId;
  }

  private listen(): void {
    this.unlisten.push(localSessions.onOutput((event) => this.output(event)));
    this.unlisten.push(
      localSessions.onStatus((event) => {
        if (event.sessionId === this.sessionId && event.status === "disconnected") this.end();
      }),
    );
  }

  private end(): void {
    if (this.ended) return;
    this.ended = true;
    log("local session ended", this.tabId, this.sessionId);
    if (this.tmux) {
      // The next visit starts `tmux attach` anew.
      this.host.replaceTab(this.tabId, (t) =>
        t.type === "local" ? { ...t, sessionId: undefined } : t,
      );
    }
    this.host.ended(this);
  }

  private output(event: LocalOutputEvent): void {
    if (this.sessionId === null) {
      // Held until the id is known; those of other sessions are dropped then.
      this.hold(event);
      return;
    }
    if (event.sessionId !== this.sessionId) return;
    // tmux draws once it has the terminal: ask it now.
    if (!this.owned) this.wakeOwned();
    if (!this.tmux) this.screens.write(this.tabId, event.data);
    else if (this.routed) this.host.terminal?.write(event.data);
    else if (this.heldOutput !== null) this.hold(event);
  }

  private hold(event: LocalOutputEvent): void {
    if (this.heldOutput === null || this.heldBytes + event.data.length > HELD_MAX) return;
    this.heldOutput.push(event);
    this.heldBytes += event.data.length;
  }

  /** Keys typed for this tab while it was shown and before its session was ready. */
  private flushInput(): void {
    if (!this.alive || this.sessionId === null) return;
    for (const text of this.heldInput.take()) this.send(this.sessionId, text);
  }

  /** Whether tmux lists our client in our session: its terminal is then tmux's. */
  private async untilOwned(step: AttachStep): Promise<boolean> {
    if (this.owned) return true;
    const own = this.ownSession;
    if (own === null) return false;
    const probe = async (): Promise<OwnClient[]> => {
      const sessions = await localTmux.listSessions();
      const ours = Array.isArray(sessions) && sessions.some((s) => s.name === own && s.attached);
      return ours ? [{ pid: 0, focused: true }] : [];
    };
    const outcome = await untilClient(probe, attached, {
      timeoutMs: LOCAL_OWN_MS,
      signal: step.signal,
      ended: () => this.ended || this.ownSession !== own,
      nudge: (wake) => (this.wakeOwned = wake),
    });
    this.wakeOwned = () => {};
    if (outcome === "timeout" && step.current()) {
      this.host.setWorkspaceError("Attach failed: " + TMUX_NOT_TAKEN);
    }
    if (outcome !== "yes" || this.ownSession !== own) return false;
    this.owned = true;
    this.flushInput();
    return true;
  }

  /** The tab's session, started once however many callers ask; null when the start failed. */
  ensureSession(tab: LocalTab): Promise<string | null> {
    if (this.sessionId !== null && !this.ended) return Promise.resolve(this.sessionId);
    if (this.starting) return this.starting;
    this.starting = this.start(tab).finally(() => (this.starting = null));
    return this.starting;
  }

  private async start(tab: LocalTab): Promise<string | null> {
    for (const off of this.unlisten.splice(0)) off.then((f) => f()).catch(() => {});
    this.sessionId = null;
    this.ended = false;
    this.owned = !this.tmux;
    this.ownSession = null;
    this.heldOutput = [];
    this.heldBytes = 0;
    this.routed = false;
    // The reader starts before the id comes back: listen first, keep what carries it.
    this.listen();
    try {
      await Promise.all(this.unlisten);
      const command = isLocalTmuxTab(tab) ? await this.attachCommand(tab.tmuxSession) : null;
      const id = await localSessions.spawn(command);
      if (this.disposed) {
        // The tab was removed while its session started: nothing can reach it.
        localSessions.disconnect(id).catch(() => {});
        return null;
      }
      this.sessionId = id;
      const held = (this.heldOutput ?? []).filter((e) => e.sessionId === id);
      this.heldOutput = this.tmux ? [] : null;
      this.heldBytes = 0;
      for (const event of held) this.output(event);
      this.host.replaceTab(this.tabId, (t) => (t.type === "local" ? { ...t, sessionId: id } : t));
      log("local session", this.tabId, id);
      if (!this.routed) this.flushInput();
      return id;
    } catch (error) {
      for (const off of this.unlisten.splice(0)) off.then((f) => f()).catch(() => {});
      if (!this.disposed) this.host.setWorkspaceError("Local spawn failed: " + errorText(error));
      return null;
    }
  }

  /**
   * Our client for the user's session, showing the window the session shows
   * now. Its group is the id of the session of exactly that name: tmux reads
   * "=$0" as the session $0, and "=name" could be a client's terminal.
   */
  private async attachCommand(session: string): Promise<string[]> {
    const group = sessionIdWord(await localTmux.findSession(session));
    const own = newOwnSessionName();
    this.ownSession = own;
    const windows = await localTmux.listWindows(session).catch(() => []);
    const current = Array.isArray(windows) ? windows.find((w) => w.active) : undefined;
    return ["sh", "-c", ownClientScript(own, group, current?.index)];
  }

  async show(shown: TabRecord, size: Size, step: AttachStep): Promise<boolean> {
    const tab = (this.host.findTab(this.tabId) ?? shown) as LocalTab;
    const tmux = isLocalTmuxTab(tab) ? tab.tmuxSession : null;
    this.routed = false;
    if (tmux !== null) {
      if (this.heldOutput === null) this.heldOutput = [];
      try {
        const screen = await localTmux.capturePane(tmux);
        if (!step.current()) return false;
        if (typeof screen === "string" && screen !== "") this.host.terminal?.write(toCrLf(screen));
      } catch {
        if (!step.current()) return false;
      }
    } else if (this.ended) {
      log("shell has ended", this.tabId);
      return false;
    }
    const id = await this.ensureSession(tab);
    if (!step.current() || id === null) return false;
    // Output held meanwhile goes first, in order, then everything after it.
    this.routed = true;
    const held = this.heldOutput ?? [];
    this.heldOutput = null;
    this.heldBytes = 0;
    if (tmux !== null) for (const event of held) this.host.terminal?.write(event.data);
    // Keys wait until tmux owns the terminal: before, ^C would end `tmux attach`.
    if (!(await this.untilOwned(step))) {
      if (!step.current()) return false;
      log("tmux did not take the terminal", this.tabId);
      this.heldInput.take();
      return false;
    }
    if (!step.current()) return false;
    // The view may have changed size while the session started. Writes and
    // size changes of one session keep their order, so keys follow this.
    const now = this.host.terminal?.fit() ?? size;
    localSessions.resize(id, now.cols, now.rows).catch(() => {});
    // Our client only: the user's other clients draw themselves.
    if (this.ownSession !== null) localTmux.refreshClient(this.ownSession).catch(() => {});
    for (const text of this.heldInput.take()) this.send(id, text);
    return true;
  }

  hide(): void {
    this.routed = false;
    this.heldOutput = this.sessionId === null ? this.heldOutput : null;
  }

  write(tab: TabRecord, text: string): void {
    void tab;
    if (this.alive && this.sessionId !== null) this.send(this.sessionId, text);
    else if (!this.ended && (this.starting || !this.owned) && this.heldInput.push(text)) return;
    else log("input dropped", this.tabId, text.length);
  }

  private send(id: string, text: string): void {
    localSessions
      .send(id, text)
      .catch((e) => log("local write failed", id, text.length, errorText(e)));
  }

  /**
   * The pseudo-terminal takes the new size; a tmux client on it is redrawn by
   * tmux, which sizes the window by its own rule, so no tmux command is run
   * (each would be a run of tmux on the main thread).
   */
  resize(_shown: TabRecord, cols: number, rows: number): void {
    if (!this.alive || this.sessionId === null) return;
    localSessions.resize(this.sessionId, cols, rows).catch(() => {});
  }

  /**
   * The tab's session is gone from the listing: our client leaves, and our
   * session with it, which would keep the user's windows running.
   */
  close(): void {
    if (this.tmux && this.sessionId !== null && !this.ended) {
      localSessions.disconnect(this.sessionId).catch(() => {});
    }
    this.dispose();
  }

  dispose(): void {
    this.disposed = true;
    this.routed = false;
    this.heldOutput = null;
    for (const off of this.unlisten.splice(0)) off.then((f) => f()).catch(() => {});
  }
}

// The roads to local sessions: a local tmux tab runs `tmux attach` on a
// pseudo-terminal of its own, a plain shell tab the user's login shell. Each
// tab has one; it starts the session on first show, follows its output and
// sees it end (the native half reports "disconnected" for the local id).
import { localSessions, localTmux, type LocalOutputEvent } from "../../local";
import type { UnlistenFn } from "../../platform";
import { TMUX_OWNS_TERMINAL } from "../../remote/tmuxCommands";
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
  private ownedWaiters: ((owned: boolean) => void)[] = [];
  private ownedSeen = "";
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
    for (const wake of this.ownedWaiters.splice(0)) wake(false);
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
    if (!this.owned) this.watchOwned(event.data);
    if (!this.tmux) this.screens.write(this.tabId, event.data);
    else if (this.routed) this.host.terminal?.write(event.data);
    else if (this.heldOutput !== null) this.hold(event);
  }

  private hold(event: LocalOutputEvent): void {
    if (this.heldOutput === null || this.heldBytes + event.data.length > HELD_MAX) return;
    this.heldOutput.push(event);
    this.heldBytes += event.data.length;
  }

  private watchOwned(text: string): void {
    // The mark may be split between two events.
    const seen = this.ownedSeen + text;
    this.ownedSeen = seen.slice(-TMUX_OWNS_TERMINAL.length);
    if (!seen.includes(TMUX_OWNS_TERMINAL)) return;
    this.owned = true;
    for (const wake of this.ownedWaiters.splice(0)) wake(true);
    this.flushInput();
  }

  /** Keys typed for this tab while it was shown and before its session was ready. */
  private flushInput(): void {
    if (!this.alive || this.sessionId === null) return;
    for (const text of this.heldInput.take()) this.send(this.sessionId, text);
  }

  private untilOwned(step: AttachStep): Promise<boolean> {
    if (this.owned) return Promise.resolve(true);
    return new Promise((resolve) => {
      const timer = setTimeout(() => resolve(false), LOCAL_OWN_MS);
      const wake = (owned: boolean) => {
        clearTimeout(timer);
        resolve(owned);
      };
      this.ownedWaiters.push(wake);
      step.signal.addEventListener("abort", () => {
        clearTimeout(timer);
        resolve(false);
      });
    });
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
    this.ownedSeen = "";
    this.heldOutput = [];
    this.heldBytes = 0;
    this.routed = false;
    // The reader starts before the id comes back: listen first, keep what carries it.
    this.listen();
    try {
      await Promise.all(this.unlisten);
      // By the id of the session of exactly that name: tmux reads "=$0" as
      // the session $0, and "=name" could be a client's terminal.
      const command = isLocalTmuxTab(tab)
        ? ["tmux", "attach", "-t", await localTmux.findSession(tab.tmuxSession)]
        : null;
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
    if (tmux !== null) localTmux.refreshClient(tmux).catch(() => {});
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

  resize(shown: TabRecord, cols: number, rows: number): void {
    if (!this.alive || this.sessionId === null) return;
    const tab = this.host.findTab(this.tabId) ?? shown;
    localSessions.resize(this.sessionId, cols, rows).catch(() => {});
    if (isLocalTmuxTab(tab)) {
      const sessionName = tab.tmuxSession;
      localTmux.resizeWindow(sessionName, cols, rows).catch(() => {});
      localTmux.refreshClient(sessionName).catch(() => {});
    }
  }

  dispose(): void {
    this.disposed = true;
    this.routed = false;
    this.heldOutput = null;
    for (const off of this.unlisten.splice(0)) off.then((f) => f()).catch(() => {});
  }
}

// Connects the one terminal to the active tab and routes its input, output and
// size to that tab's session.
import { platform, type UnlistenFn } from "../../platform";
import { errorText } from "./errors";
import { LocalScreens } from "./localScreens";
import { isLocalTmuxTab, parseSshTabId, toCrLf } from "./tabs";
import type { AttachHost, LocalTab, SshTab, WorkspaceClient } from "./types";

interface LocalOutputEvent {
  sessionId: string;
  data: string;
}

interface LocalSubscription {
  /** Known once `local_spawn` has answered. */
  sessionId: string | null;
  /** Output held while the id is unknown, then until the attach step routes it. */
  held: LocalOutputEvent[] | null;
  unlisten: Promise<UnlistenFn>;
}

type Sink = (text: string) => void;

/** Keystrokes held while a tab attaches, at most (a paste included). */
const PENDING_INPUT_MAX = 1 << 20;

const log = (...parts: unknown[]) => console.debug("[workspace]", ...parts);

export class Attacher {
  activeSshClient: WorkspaceClient | null = null;
  activeLocalSessionId: string | null = null;
  attachedTabId: string | null = null;
  attachedSshSession: string | null = null;
  /** The client whose shell `attachedSshSession` names, and that shell's output sink. */
  private attachedShellClient: WorkspaceClient | null = null;
  private attachedSink: Sink | null = null;
  /** The one SSH sink whose output reaches the terminal. */
  private routedSink: Sink | null = null;
  /** Keystrokes typed while the shown tab is being attached; sent once it routes. */
  private pendingInput: string[] | null = null;
  private pendingBytes = 0;
  private stepAbort: AbortController | null = null;
  /** The client of the SSH tab shown, from the start of its attach step. */
  private shownClient: WorkspaceClient | null = null;
  private generation = 0;
  private subscriptions = new Map<string, LocalSubscription>();
  private starts = new Map<string, Promise<string | null>>();
  /** Kept screens of plain local shells. */
  readonly screens = new LocalScreens(() => this.ws.terminal);

  constructor(private readonly ws: AttachHost) {}

  dispose(): void {
    for (const sub of this.subscriptions.values()) end(sub);
    this.subscriptions.clear();
  }

  /** The attach step; a newer step overtakes an older one at its next wait. */
  async attach(): Promise<void> {
    const ws = this.ws;
    const terminal = ws.terminal;
    const activeId = ws.snapshot.activeTabId;
    if (activeId === null) {
      this.detach();
      return;
    }
    if (!terminal) return;
    const tab = ws.findTab(activeId);
    if (!tab) return;
    if (this.attachedTabId === activeId && !this.clientReplaced(tab)) return;

    const gen = ++this.generation;
    const current = () => gen === this.generation && !ws.disposed;
    this.stepAbort?.abort();
    this.stepAbort = new AbortController();
    this.attachedTabId = tab.id;
    const size = this.screens.present(tab);
    // Nothing is routed until this step has reached the tab's own session.
    this.activeSshClient = null;
    this.activeLocalSessionId = null;
    this.routedSink = null;
    this.shownClient = null;
    this.pendingInput = [];
    this.pendingBytes = 0;
    log("attach", tab.id, `${size.cols}x${size.rows}`);
    if (tab.type === "ssh") await this.attachSsh(tab, size, current);
    else await this.attachLocal(tab, size, current);
  }

  /** No tab is shown: input and output of every session go nowhere. */
  private detach(): void {
    this.generation++;
    this.stepAbort?.abort();
    this.stepAbort = null;
    this.attachedTabId = null;
    this.activeSshClient = null;
    this.activeLocalSessionId = null;
    this.routedSink = null;
    this.shownClient = null;
    this.pendingInput = null;
    // A plain shell's screen keeps its output; the view draws none.
    if (this.screens.shown !== null) this.screens.show(null);
  }

  /** The step has reached its session: input goes there, with what was typed meanwhile. */
  private route(client: WorkspaceClient | null, localId: string | null): void {
    this.activeSshClient = client;
    this.activeLocalSessionId = localId;
    const typed = this.pendingInput ?? [];
    this.pendingInput = null;
    if (typed.length > 0) this.handleData(typed.join(""));
  }

  private currentSize(fallback: { cols: number; rows: number }): { cols: number; rows: number } {
    return this.ws.terminal?.fit() ?? fallback;
  }

  /** The attached tab's server got a new client (reconnect): attach it anew. */
  private clientReplaced(tab: SshTab | LocalTab): boolean {
    if (tab.type !== "ssh" || this.activeSshClient === null) return false;
    const now = this.ws.getClient(tab.serverId);
    return now !== undefined && now !== this.activeSshClient;
  }

  private async attachSsh(
    tab: SshTab,
    size: { cols: number; rows: number },
    current: () => boolean,
  ): Promise<void> {
    const parsed = parseSshTabId(tab.id);
    const client = parsed ? this.ws.getClient(parsed.serverId) : undefined;
    if (!parsed || !client) {
      // Typing into a tab whose server is not connected reaches no session.
      this.attachedTabId = null;
      this.pendingInput = null;
      return;
    }
    const { sessionName, window } = parsed;
    this.shownClient = client;
    const sessionKey = `${parsed.serverId}:${sessionName}`;
    const signal = this.stepAbort?.signal;
    try {
      if (this.attachedSshSession === sessionKey && this.attachedShellClient === client) {
        this.routedSink = this.attachedSink;
      } else {
        try {
          const screen = await client.tmuxCapture(sessionName, window);
          if (!current()) return;
          if (screen !== "") this.ws.terminal?.write(toCrLf(screen));
        } catch (error) {
          log("capture failed", tab.id, errorText(error));
          if (!current()) return;
        }
        // The client's old shell closes here: nothing names it any more.
        this.attachedSshSession = null;
        this.attachedShellClient = null;
        this.attachedSink = null;
        const sink = this.sshSink();
        this.routedSink = sink;
        await client.attachShell(size.cols, size.rows, sink, sessionName, signal);
        if (!current()) return;
        this.attachedSshSession = sessionKey;
        this.attachedShellClient = client;
        this.attachedSink = sink;
      }
      await client
        .tmuxSelectWindow(sessionName, window)
        .catch((error) => log("select-window failed", tab.id, errorText(error)));
      if (!current()) return;
      this.route(client, null);
      // The view may have changed size while the shell opened.
      const now = this.currentSize(size);
      if (now.cols > 0 && now.rows > 0) client.shellResize(now.cols, now.rows).catch(() => {});
      client.tmuxRefreshSessionClients(sessionName).catch(() => {});
    } catch (error) {
      if (!current()) return;
      // Nothing stays attached: the next visit attaches anew.
      this.ws.setWorkspaceError("Attach failed: " + errorText(error));
      if (this.attachedTabId === tab.id) this.attachedTabId = null;
      this.attachedSshSession = null;
      this.attachedShellClient = null;
      this.attachedSink = null;
      this.routedSink = null;
      this.shownClient = null;
      this.pendingInput = null;
    }
  }

  /**
   * The SSH client of the tab shown, already while it attaches (an image
   * pasted meanwhile goes to that server); null for a local tab or none.
   */
  get shownRemote(): WorkspaceClient | null {
    return this.shownClient;
  }

  /** A shell's output reaches the terminal only while its sink is the routed one. */
  private sshSink(): Sink {
    const sink: Sink = (text) => {
      if (sink === this.routedSink) this.ws.terminal?.write(text);
    };
    return sink;
  }

  private async attachLocal(
    tab: LocalTab,
    size: { cols: number; rows: number },
    current: () => boolean,
  ): Promise<void> {
    this.attachedSshSession = null;
    this.attachedShellClient = null;
    this.attachedSink = null;
    const tmux = isLocalTmuxTab(tab) ? tab.tmuxSession : null;
    if (tmux !== null) {
      try {
        const screen = await platform.invoke<string>("tmux_local_capture_pane", {
          sessionName: tmux,
        });
        if (!current()) return;
        if (typeof screen === "string" && screen !== "") this.ws.terminal?.write(toCrLf(screen));
      } catch {
        if (!current()) return;
      }
    }
    const latest = this.ws.findTab(tab.id);
    const known = latest?.type === "local" ? latest.sessionId : tab.sessionId;
    const id = known ?? (await this.ensureLocalSession(tab));
    if (!current()) {
      this.dropHeld(tab.id);
      return;
    }
    this.route(null, id);
    this.flushHeld(tab.id);
    if (id === null) return;
    // The view may have changed size while the session started, when no
    // resize could reach it yet: the session takes the size the view has now.
    await platform
      .invoke("local_resize", { sessionId: id, ...this.currentSize(size) })
      .catch(() => {});
    if (tmux !== null) {
      platform.invoke("tmux_local_refresh_client", { sessionName: tmux }).catch(() => {});
    }
  }

  /** The tab's local session, started once however many callers ask. */
  ensureLocalSession(tab: LocalTab): Promise<string | null> {
    const latest = this.ws.findTab(tab.id);
    const known = latest?.type === "local" ? latest.sessionId : tab.sessionId;
    if (known) return Promise.resolve(known);
    const pending = this.starts.get(tab.id);
    if (pending) return pending;
    const start = this.startLocal(tab).finally(() => this.starts.delete(tab.id));
    this.starts.set(tab.id, start);
    return start;
  }

  private async startLocal(tab: LocalTab): Promise<string | null> {
    const old = this.subscriptions.get(tab.id);
    if (old) end(old);
    const sub: LocalSubscription = {
      sessionId: null,
      held: [],
      unlisten: Promise.resolve(() => {}),
    };
    const plain = !isLocalTmuxTab(tab);
    sub.unlisten = platform.listen<LocalOutputEvent>("local-pty-output", (event) =>
      plain ? this.shellOutput(tab.id, sub, event) : this.localOutput(sub, event),
    );
    this.subscriptions.set(tab.id, sub);
    try {
      // The reader starts before the id comes back: listen first, keep what carries it.
      await sub.unlisten;
      // "=": the exact session, never one whose name merely begins with it.
      const command = isLocalTmuxTab(tab) ? ["tmux", "attach", "-t", "=" + tab.tmuxSession] : null;
      const id = await platform.invoke<string>("local_spawn", { command });
      if (this.subscriptions.get(tab.id) !== sub) {
        // The tab was removed while its session started: nothing can reach it.
        platform.invoke("local_disconnect", { sessionId: id }).catch(() => {});
        end(sub);
        return null;
      }
      sub.sessionId = id;
      sub.held = (sub.held ?? []).filter((e) => e.sessionId === id);
      if (plain) {
        for (const event of sub.held) this.screens.write(tab.id, event.data);
        sub.held = null;
      }
      this.ws.replaceTab(tab.id, (t) => (t.type === "local" ? { ...t, sessionId: id } : t));
      log("local session", tab.id, id);
      return id;
    } catch (error) {
      end(sub);
      if (this.subscriptions.get(tab.id) === sub) this.subscriptions.delete(tab.id);
      this.ws.setWorkspaceError("Local spawn failed: " + errorText(error));
      return null;
    }
  }

  private localOutput(sub: LocalSubscription, event: LocalOutputEvent): void {
    if (sub.sessionId === null || sub.held !== null) {
      if (sub.sessionId === null || event.sessionId === sub.sessionId) sub.held?.push(event);
      return;
    }
    if (event.sessionId === sub.sessionId && sub.sessionId === this.activeLocalSessionId) {
      this.ws.terminal?.write(event.data);
    }
  }

  /** A plain shell's output always reaches its kept screen, held until its id is known. */
  private shellOutput(tabId: string, sub: LocalSubscription, event: LocalOutputEvent): void {
    if (sub.sessionId === null) sub.held?.push(event);
    else if (event.sessionId === sub.sessionId) this.screens.write(tabId, event.data);
  }

  private flushHeld(tabId: string): void {
    const sub = this.subscriptions.get(tabId);
    if (!sub || sub.held === null || sub.sessionId === null) return;
    const held = sub.held;
    sub.held = null;
    if (sub.sessionId !== this.activeLocalSessionId) return;
    for (const event of held) this.ws.terminal?.write(event.data);
  }

  private dropHeld(tabId: string): void {
    // A newer attach of the same tab waits for the same start and routes them.
    if (this.attachedTabId === tabId) return;
    const sub = this.subscriptions.get(tabId);
    if (sub && sub.sessionId !== null) sub.held = null;
  }

  /** The server's tmux session got a new name: its attached shell follows it in tmux. */
  sessionRenamed(serverId: string, oldName: string, newName: string, move: (id: string) => string) {
    if (this.attachedTabId !== null) this.attachedTabId = move(this.attachedTabId);
    if (this.attachedSshSession === `${serverId}:${oldName}`) {
      this.attachedSshSession = `${serverId}:${newName}`;
    }
  }

  /** A removed local tab: its output ends, and a tab found again under its id attaches anew. */
  forgetLocalTab(tab: LocalTab): void {
    const sub = this.subscriptions.get(tab.id);
    if (sub) end(sub);
    this.subscriptions.delete(tab.id);
    this.screens.forget(tab.id);
    if (this.attachedTabId === tab.id) this.attachedTabId = null;
    if (tab.sessionId && this.activeLocalSessionId === tab.sessionId) {
      this.activeLocalSessionId = null;
    }
  }

  // ---- routing ----------------------------------------------------------------

  handleData = (text: string): void => {
    const client = this.activeSshClient;
    const local = this.activeLocalSessionId;
    if (client) {
      client.shellWrite(text).catch((e) => log("write failed", text.length, errorText(e)));
    } else if (local) {
      platform
        .invoke("local_send", { sessionId: local, data: text })
        .catch((e) => log("local write failed", local, text.length, errorText(e)));
    } else {
      this.hold(text);
    }
  };

  /** Typed while the shown tab attaches: sent once it routes, within the bound. */
  private hold(text: string): void {
    if (this.pendingInput !== null && this.pendingBytes + text.length <= PENDING_INPUT_MAX) {
      this.pendingInput.push(text);
      this.pendingBytes += text.length;
    } else {
      log("input dropped", text.length);
    }
  }

  handleResize = (cols: number, rows: number): void => {
    const client = this.activeSshClient;
    const local = this.activeLocalSessionId;
    const tab = this.ws.findTab(this.ws.snapshot.activeTabId);
    const fail = (what: string) => (e: unknown) => log(what, cols, rows, errorText(e));
    if (client) {
      client.shellResize(cols, rows).catch(fail("shell resize failed"));
      const parsed = tab ? parseSshTabId(tab.id) : null;
      if (parsed) {
        client.tmuxResizeWindow(parsed.sessionName, cols, rows).catch(fail("tmux resize failed"));
        client.tmuxRefreshSessionClients(parsed.sessionName).catch(fail("refresh failed"));
      }
    } else if (local) {
      platform.invoke("local_resize", { sessionId: local, cols, rows }).catch(() => {});
      if (tab && isLocalTmuxTab(tab)) {
        const sessionName = tab.tmuxSession;
        platform.invoke("tmux_local_resize_window", { sessionName, cols, rows }).catch(() => {});
        platform.invoke("tmux_local_refresh_client", { sessionName }).catch(() => {});
      }
    }
  };

  writeToActiveSession = (text: string): void => {
    if (this.activeSshClient) this.activeSshClient.shellWrite(text).catch(() => {});
    else if (this.activeLocalSessionId) {
      platform
        .invoke("local_send", { sessionId: this.activeLocalSessionId, data: text })
        .catch(() => {});
    } else {
      this.hold(text);
    }
  };
}

function end(sub: LocalSubscription): void {
  sub.held = null;
  sub.unlisten.then((off) => off()).catch(() => {});
}

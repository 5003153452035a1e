// The road to one tmux session on one server: the client's shell, in which
// our tmux client runs and nothing else, so the shell ends when tmux does. It
// is attached to a session of our own grouped with the user's
// (ui/src/tmux/ownClient.ts), so it has a current window of its own. All
// windows (tabs) of the session share it; showing one selects it in our
// session, once tmux has read what was typed for the window shown before.
import type { WindowRef } from "../../remote/tmuxCommands";
import {
  log,
  type AttachStep,
  type Attachment,
  type AttachmentHost,
  type Size,
} from "./attachment";
import { errorText } from "./errors";
import { parseSshTabId, sessionOf, toCrLf } from "./tabs";
import type { TabRecord, WorkspaceClient } from "./types";

export class SshAttachment implements Attachment {
  readonly reattaches = true;
  /** The shell that runs our tmux client, once tmux has taken its terminal. */
  private shellId: string | null = null;
  private visible = false;
  /** The window our tmux client was last told to show. */
  private window: WindowRef | null = null;
  /** Keys for windows our client does not show go through tmux, one after another. */
  private typedElsewhere: Promise<unknown> = Promise.resolve();
  /** Selections made; only the latest one's window is the client's. */
  private selects = 0;

  constructor(
    readonly client: WorkspaceClient,
    readonly serverId: string,
    public session: string,
    private readonly host: AttachmentHost,
    /** The server's client as the pool has it now. */
    private readonly currentClient: () => WorkspaceClient | undefined,
  ) {}

  /** The client's one shell is ours and the server has not ended it. */
  get alive(): boolean {
    return this.shellId !== null && this.client.connected && this.client.shellId === this.shellId;
  }

  serves(tab: TabRecord): boolean {
    return (
      tab.type === "ssh" &&
      tab.serverId === this.serverId &&
      tab.sessionName === this.session &&
      this.currentClient() === this.client
    );
  }

  private readonly sink = (text: string) => {
    if (this.visible) this.host.terminal?.write(text);
  };

  async show(tab: TabRecord, size: Size, step: AttachStep): Promise<boolean> {
    const window = windowOfTab(tab);
    if (window === null || tab.type !== "ssh") return false;
    const { client } = this;
    // By the id tmux listed the session with: no other session answers to it.
    const session = sessionOf(tab);
    // Coming back from another session's tab attaches anew: the terminal was
    // reset, and a new tmux client sets its modes and draws its screen again.
    const fresh = !this.visible || !this.alive;
    this.visible = true;
    try {
      if (fresh) {
        this.selects++;
        this.shellId = null;
        this.window = null;
        try {
          const screen = await client.tmuxCapture(session, window);
          if (!step.current()) return false;
          if (screen !== "") this.host.terminal?.write(toCrLf(screen));
        } catch (error) {
          log("capture failed", tab.id, errorText(error));
          if (!step.current()) return false;
        }
        const shellId: string = await client.attachShell(
          size.cols,
          size.rows,
          this.sink,
          session,
          step.signal,
          () => this.endedByServer(shellId),
          window,
        );
        // Kept when overtaken too: a later return to the session finds it.
        this.shellId = shellId;
        this.window = window;
      } else {
        // Keys for either window meanwhile go around the client, after the
        // selection, which waits for tmux to read what was typed before.
        this.window = null;
        const n = ++this.selects;
        const selecting = this.typedElsewhere
          .then(() => client.tmuxSelectWindow(session, window))
          .then(
            () => window,
            (error) => {
              log("select-window failed", tab.id, errorText(error));
              return null;
            },
          );
        this.typedElsewhere = this.typedElsewhere.then(() => selecting);
        const shown = await selecting;
        if (n === this.selects) this.window = shown;
      }
      if (!step.current()) return false;
      // The view may have changed size while the shell opened.
      const now = this.host.terminal?.fit() ?? size;
      if (now.cols > 0 && now.rows > 0) client.shellResize(now.cols, now.rows).catch(() => {});
      client.tmuxRefreshSessionClients(session).catch(() => {});
      return true;
    } catch (error) {
      if (!step.current()) return false;
      this.host.setWorkspaceError("Attach failed: " + errorText(error));
      return false;
    }
  }

  private endedByServer(shellId: string): void {
    if (this.shellId !== shellId) return;
    log("tmux client ended", this.serverId, this.session);
    this.shellId = null;
    this.window = null;
    this.host.ended(this);
  }

  hide(): void {
    this.visible = false;
  }

  write(tab: TabRecord, text: string): void {
    const window = windowOfTab(tab);
    if (window === null) return;
    if (this.alive && this.window === window) {
      this.client.shellWrite(text).catch((e) => log("write failed", text.length, errorText(e)));
      return;
    }
    if (!this.client.connected) {
      log("input dropped: server gone", tab.id, text.length);
      return;
    }
    // Typed while this window was shown, arriving after another was selected.
    const session = tab.type === "ssh" ? sessionOf(tab) : this.session;
    this.typedElsewhere = this.typedElsewhere
      .then(() => this.client.tmuxSendKeys(session, window, text))
      .catch((e) => {
        log("send-keys failed", tab.id, text.length, errorText(e));
        this.host.setWorkspaceError("Typing failed: " + errorText(e));
      });
  }

  /**
   * Our client's terminal takes the new size; tmux sizes the window by its
   * own rule and redraws a client whose size changed, so nothing more is sent.
   */
  resize(_tab: TabRecord, cols: number, rows: number): void {
    if (!this.alive) return;
    this.client
      .shellResize(cols, rows)
      .catch((e) => log("shell resize failed", cols, rows, errorText(e)));
  }

  /** The session has no tab any more: our client leaves it, once tmux has read its input. */
  close(): void {
    this.visible = false;
    const shellId = this.shellId;
    this.shellId = null;
    this.window = null;
    if (shellId !== null && this.client.shellId === shellId) {
      this.client.closeShell().catch((e) => log("close failed", this.session, errorText(e)));
    }
  }

  dispose(): void {
    this.visible = false;
  }
}

function windowOfTab(tab: TabRecord): WindowRef | null {
  return parseSshTabId(tab.id)?.window ?? null;
}

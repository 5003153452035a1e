// One long-lived tmux control-mode client per connected server, on a channel
// of its own without a terminal: the listings and the activity report are
// asked on its standard input and read back line by line, so polling costs
// the server no new channel, login shell or tmux client. The client changes
// no window's size (ignore-size) and gets no pane output (no-output); it is
// listed by `list-clients` like any control client.
//
// Answers come in the order the commands were written, each between a
// "%begin <time> <number> 1" line and an "%end"/"%error" line with the same
// number (the flag 1 marks a command of ours; the attach itself answers with
// 0). Anything else outside a block is a notification, which is passed over.
import { CONTROL_NO_SESSIONS, controlLine } from "./tmuxCommands";

/** What the control client needs of its SSH client: a channel without a terminal. */
export interface ControlChannel {
  /** Opens the channel running `command`; its id. Output and its end come through `feed`/`ended`. */
  open(command: string): Promise<string>;
  write(channelId: string, text: string): Promise<void>;
  close(channelId: string): Promise<void>;
}

/** The answer to one tmux command: its output lines, and whether tmux reported an error. */
export interface ControlAnswer {
  ok: boolean;
  lines: string[];
}

export type ControlState = "stopped" | "opening" | "running" | "noSessions" | "waiting";

/** How long a command may go unanswered before its caller stops waiting. */
export const CONTROL_ANSWER_MS = 10_000;
/** Restart delays after the client ended: the first, and the longest. */
export const CONTROL_RETRY_MS = 1_000;
export const CONTROL_RETRY_MAX_MS = 30_000;
/** A line longer than this, or a block longer than this in all, ends the client. */
const MAX_LINE = 1 << 20;
const MAX_BLOCK = 16 << 20;
/** Commands written and not yet answered, at most (the callers keep one of each kind). */
const MAX_PENDING = 32;

interface Pending {
  settle: ((answer: ControlAnswer) => void) | null;
  fail: ((why: string) => void) | null;
  /** On the last command of a request: the kind it frees once answered. */
  kind?: string;
}

const GUARD = /^%(begin|end|error) \d+ (\d+) (\d+)$/;

export class TmuxControl {
  private _state: ControlState = "stopped";
  private channelId: string | undefined;
  /** Output before the channel's id was known, or since the last complete line. */
  private partial = "";
  private block: { number: string; lines: string[]; size: number } | null = null;
  private pending: Pending[] = [];
  /** Kinds of request whose answer tmux still owes, whether or not the caller still waits. */
  private owing = new Set<string>();
  private retryMs = CONTROL_RETRY_MS;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private generation = 0;

  constructor(
    private readonly channel: ControlChannel,
    /** Told when the client starts running or ends, so pollers can ask again. */
    private readonly onChange: () => void = () => {},
  ) {}

  get state(): ControlState {
    return this._state;
  }

  /** Whether `id` is this client's channel. */
  owns(id: string | undefined): boolean {
    return id !== undefined && id === this.channelId;
  }

  /** Starts the client unless it runs or is starting; after "no sessions" it tries again. */
  start(): void {
    if (this._state === "opening" || this._state === "running") return;
    if (this.retryTimer !== null) clearTimeout(this.retryTimer);
    this.retryTimer = null;
    void this.open();
  }

  /** Ends the client for good (its SSH client is disconnecting). */
  stop(): void {
    this.generation++;
    if (this.retryTimer !== null) clearTimeout(this.retryTimer);
    this.retryTimer = null;
    const id = this.channelId;
    this.reset("stopped");
    if (id !== undefined) this.channel.close(id).catch(() => {});
  }

  /**
   * Writes the commands (each one line of tmux commands, no shell) and
   * resolves with their answers in order. Fails when the client is not
   * running, when a request of the same kind is still unanswered, or after
   * CONTROL_ANSWER_MS; a late answer is read and dropped.
   */
  request(kind: string, commands: readonly string[]): Promise<ControlAnswer[]> {
    const id = this.channelId;
    if (this._state !== "running" || id === undefined) {
      return Promise.reject("tmux control client not running");
    }
    if (this.owing.has(kind)) return Promise.reject("tmux has not answered the last " + kind);
    if (commands.length === 0) return Promise.resolve([]);
    if (this.pending.length + commands.length > MAX_PENDING) {
      return Promise.reject("tmux has not answered " + this.pending.length + " commands");
    }
    if (commands.some((c) => /[\r\n]/.test(c)))
      return Promise.reject("a control command is one line");
    return new Promise<ControlAnswer[]>((resolve, reject) => {
      const answers: ControlAnswer[] = [];
      const entries: Pending[] = [];
      const timer = setTimeout(() => {
        // tmux still owes the answers: no second request of this kind goes
        // in behind them until they come, and they are dropped then.
        for (const p of entries) p.settle = p.fail = null;
        reject(`tmux did not answer within ${CONTROL_ANSWER_MS / 1000}s: ` + commands[0]);
      }, CONTROL_ANSWER_MS);
      const fail = (why: string) => {
        clearTimeout(timer);
        for (const p of entries) p.settle = p.fail = null;
        reject(why);
      };
      commands.forEach((_, i) => {
        entries.push({
          settle: (answer) => {
            answers[i] = answer;
            if (answers.filter(Boolean).length < commands.length) return;
            clearTimeout(timer);
            resolve(answers);
          },
          fail,
          kind: i === commands.length - 1 ? kind : undefined,
        });
      });
      this.owing.add(kind);
      this.pending.push(...entries);
      this.channel.write(id, commands.join("\n") + "\n").catch(() => {});
    });
  }

  /** Output of the client's channel. */
  feed(text: string): void {
    this.partial += text;
    let at: number;
    while ((at = this.partial.indexOf("\n")) >= 0) {
      const line = this.partial.slice(0, at).replace(/\r$/, "");
      this.partial = this.partial.slice(at + 1);
      this.line(line);
      if (this._state === "stopped" || this._state === "waiting") return;
    }
    if (this.partial.length > MAX_LINE) this.fault();
  }

  /** The client's channel has closed. */
  ended(): void {
    if (this._state === "stopped") return;
    const none = this._state === "noSessions";
    this.reset(none ? "noSessions" : "waiting");
    if (!none) this.retryLater();
    this.onChange();
  }

  private retryLater(): void {
    const delay = this.retryMs;
    this.retryMs = Math.min(this.retryMs * 2, CONTROL_RETRY_MAX_MS);
    const generation = ++this.generation;
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      if (generation === this.generation && this._state === "waiting") void this.open();
    }, delay);
  }

  private async open(): Promise<void> {
    const generation = ++this.generation;
    this._state = "opening";
    this.partial = "";
    let id: string;
    try {
      id = await this.channel.open(controlLine());
    } catch {
      if (generation !== this.generation) return;
      this.ended();
      return;
    }
    if (generation !== this.generation) {
      this.channel.close(id).catch(() => {});
      return;
    }
    this.channelId = id;
    // The line tmux waits for before it starts.
    this.channel.write(id, "\n").catch(() => {});
  }

  private line(line: string): void {
    const guard = GUARD.exec(line);
    if (this.block) {
      if (guard && guard[1] !== "begin" && guard[2] === this.block.number) {
        const { lines } = this.block;
        this.block = null;
        if (guard[3] === "1") this.answer({ ok: guard[1] === "end", lines });
        return;
      }
      this.block.size += line.length + 1;
      if (this.block.size > MAX_BLOCK) return this.fault();
      this.block.lines.push(line);
      return;
    }
    if (guard && guard[1] === "begin") {
      this.block = { number: guard[2], lines: [], size: 0 };
      if (this._state === "opening") this.running();
      return;
    }
    if (line === CONTROL_NO_SESSIONS && this._state === "opening") {
      this._state = "noSessions";
      return;
    }
    if (line.startsWith("%session-changed") && this._state === "opening") this.running();
  }

  private running(): void {
    this._state = "running";
    this.retryMs = CONTROL_RETRY_MS;
    this.onChange();
  }

  private answer(answer: ControlAnswer): void {
    const next = this.pending.shift();
    if (!next) return;
    if (next.kind !== undefined) this.owing.delete(next.kind);
    next.settle?.(answer);
  }

  /** Output that breaks the protocol's bounds: the client is ended and started again. */
  private fault(): void {
    const id = this.channelId;
    this.reset("waiting");
    if (id !== undefined) this.channel.close(id).catch(() => {});
    this.retryLater();
    this.onChange();
  }

  private reset(state: ControlState): void {
    this._state = state;
    this.channelId = undefined;
    this.partial = "";
    this.block = null;
    const pending = this.pending;
    this.pending = [];
    this.owing.clear();
    for (const p of pending) p.fail?.("tmux control client ended");
  }
}

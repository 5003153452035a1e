// How many exec channels one SSH connection opens at once. sshd takes at most
// MaxSessions session channels per connection (10 by default), the attached
// shell and the tmux control client among them; beyond that it refuses each
// new one ("no more sessions"). Calls past the limit wait here, in order, and
// a refusal lowers the limit to what the server took and holds new channels
// back for a moment, so channels are never opened faster than the server can
// take them. Each answered call lets the limit grow back by one.

/** Exec channels open at once on one connection, at most. */
export const EXEC_CHANNELS = 6;
/** After a refused channel, no new one for this long. */
export const REFUSED_PAUSE_MS = 1000;

/** Whether an `ssh_exec` error says the server refused the channel. */
export function isRefusedChannel(error: unknown): boolean {
  return String(error).startsWith("Failed to open exec channel");
}

export interface GateEntry {
  /** Resolves when the call may open its channel. */
  ready: Promise<void>;
  /** The caller stopped waiting: a call still queued leaves the queue. */
  cancel(): void;
}

export class ChannelGate {
  private open = 0;
  private limit = EXEC_CHANNELS;
  private readonly queue: (() => void)[] = [];
  private pausedUntil = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;

  /** Channels open now (for tests and diagnostics). */
  get inFlight(): number {
    return this.open;
  }

  enter(): GateEntry {
    let admit: () => void = () => {};
    const ready = new Promise<void>((resolve) => {
      admit = () => {
        this.open++;
        resolve();
      };
    });
    this.queue.push(admit);
    this.pump();
    return {
      ready,
      cancel: () => {
        const at = this.queue.indexOf(admit);
        if (at >= 0) this.queue.splice(at, 1);
      },
    };
  }

  /** A call's channel is gone; `refused`: the server did not open it. */
  leave(refused: boolean): void {
    this.open = Math.max(0, this.open - 1);
    if (refused) {
      this.limit = Math.max(1, this.open);
      this.pausedUntil = Date.now() + REFUSED_PAUSE_MS;
    } else {
      this.limit = Math.min(EXEC_CHANNELS, this.limit + 1);
    }
    this.pump();
  }

  private pump(): void {
    const wait = this.pausedUntil - Date.now();
    if (wait > 0) {
      this.timer ??= setTimeout(() => {
        this.timer = null;
        this.pump();
      }, wait);
      return;
    }
    while (this.open < this.limit && this.queue.length > 0) this.queue.shift()!();
  }
}

// What the workspace knows of one tab kind's road to its session. The
// workspace shows a tab through its attachment and routes the tab's input and
// size through it; whether the session can take input is the attachment's to
// say, from what it has seen of its session, never the workspace's records.
import type { TerminalHandle } from "../../terminal";
import type { TabRecord } from "./types";

export interface Size {
  cols: number;
  rows: number;
}

/** One attach step as an attachment sees it: whether a newer step overtook it. */
export interface AttachStep {
  readonly signal: AbortSignal;
  current(): boolean;
}

export interface Attachment {
  /**
   * Whether its session takes input now, as last observed: for a tmux tab,
   * its tmux client runs and owns its terminal.
   */
  readonly alive: boolean;
  /** Whether a shown tab whose session ended is attached anew on its next key. */
  readonly reattaches: boolean;
  /** Whether it is the road to `tab` as the tab is now (for SSH: the server's current client). */
  serves(tab: TabRecord): boolean;
  /**
   * Draws the tab and makes its session ready; true once input may go to it.
   * A failure is reported by the attachment (the banner), and gives false.
   */
  show(tab: TabRecord, size: Size, step: AttachStep): Promise<boolean>;
  /** Another tab is shown: output stops reaching the terminal. */
  hide(): void;
  /** Input for `tab`, shown now or shown when the keys were pressed. */
  write(tab: TabRecord, text: string): void;
  resize(tab: TabRecord, cols: number, rows: number): void;
  /** The tab is gone: ends what the attachment started. */
  dispose(): void;
}

/** What attachments read and tell of the workspace. */
export interface AttachmentHost {
  readonly terminal: TerminalHandle | null;
  setWorkspaceError(text: string | null): void;
  /** The attachment saw its session end by itself (tmux detached, exited, lost). */
  ended(attachment: Attachment): void;
}

export const log = (...parts: unknown[]) => console.debug("[workspace]", ...parts);

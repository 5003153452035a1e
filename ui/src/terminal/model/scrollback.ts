import type { Line } from "./line";
import { Ring } from "./ring";
import type { ScreenBuffer } from "./screen-buffer";

/**
 * The lines that scrolled off the top of the main screen, oldest first, and
 * the viewport into them. It keeps the very line objects that left the
 * screen (no cells are copied) and at most `limit` of them, dropping the
 * oldest first.
 */
export class Scrollback {
  private readonly lines: Ring<Line>;
  /** How many lines above the screen the viewport begins; 0 shows the screen. */
  private offset = 0;

  constructor(readonly limit: number) {
    this.lines = new Ring(limit);
  }

  get length(): number {
    return this.lines.length;
  }

  get viewOffset(): number {
    return this.offset;
  }

  /**
   * Appends a line that left the screen; returns the line dropped off the
   * far end. A viewport scrolled back keeps showing the same lines, until
   * the scrollback is full.
   */
  push(line: Line): Line | undefined {
    const dropped = this.lines.push(line);
    if (dropped && this.offset > 0) this.offset--;
    if (this.offset > 0) this.offset = Math.min(this.offset + 1, this.lines.length);
    return dropped;
  }

  /** Appends lines that never were on the screen (the viewport stays). */
  load(lines: Line[]): void {
    for (const line of lines.slice(Math.max(0, lines.length - this.limit))) this.lines.push(line);
    this.offset = Math.min(this.offset, this.lines.length);
  }

  /** Empties it; costs the lines it held, not its capacity. */
  clear(): void {
    this.lines.clear();
    this.offset = 0;
  }

  toArray(): Line[] {
    return this.lines.toArray();
  }

  /** The lines the viewport shows over `screen`, top to bottom (a new array). */
  viewport(screen: ScreenBuffer): Line[] {
    const rows = screen.rows;
    const length = this.lines.length;
    const k = Math.min(this.offset, length);
    if (k === 0) return screen.toArray();
    const out: Line[] = [];
    for (let i = length - k; i < length && out.length < rows; i++) out.push(this.lines.get(i));
    for (let i = 0; out.length < rows; i++) out.push(screen.line(i));
    return out;
  }

  /** Moves the viewport back (positive) or forward; returns how far it moved. */
  scroll(delta: number): number {
    const old = this.offset;
    this.offset = Math.max(0, Math.min(old + delta, this.lines.length));
    return this.offset - old;
  }

  /** Returns the viewport to the screen; whether it moved. */
  toBottom(): boolean {
    const moved = this.offset !== 0;
    this.offset = 0;
    return moved;
  }
}

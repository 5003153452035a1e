import type { Line } from "./line";

/**
 * The lines of one screen, indexed as a ring: scrolling the whole screen, or
 * a region from its top row (tmux's pane above its status line), moves the
 * ring's start instead of every line, so a line feed at the bottom costs the
 * same at any height. A region that begins lower shifts its own lines.
 */
export class ScreenBuffer {
  private readonly lines: Line[];
  private start = 0;

  constructor(lines: Line[]) {
    this.lines = lines;
  }

  get rows(): number {
    return this.lines.length;
  }

  line(row: number): Line {
    const i = this.start + row;
    return this.lines[i >= this.lines.length ? i - this.lines.length : i];
  }

  private set(row: number, line: Line): void {
    const i = this.start + row;
    this.lines[i >= this.lines.length ? i - this.lines.length : i] = line;
  }

  /**
   * Rows top+1 … bottom move up one and the line at `top` goes to `bottom`;
   * returns that line (the caller replaces or clears it).
   */
  rotateUp(top: number, bottom: number): Line {
    const rows = this.lines.length;
    const out = this.line(top);
    if (top === 0) {
      this.start = this.start + 1 === rows ? 0 : this.start + 1;
      // Rows below the region came up with it: they go back down.
      for (let r = rows - 1; r > bottom; r--) this.set(r, this.line(r - 1));
      this.set(bottom, out);
      return out;
    }
    for (let r = top; r < bottom; r++) this.set(r, this.line(r + 1));
    this.set(bottom, out);
    return out;
  }

  /** Rows top … bottom−1 move down one and the line at `bottom` goes to `top`; returns it. */
  rotateDown(top: number, bottom: number): Line {
    const rows = this.lines.length;
    const out = this.line(bottom);
    if (top === 0 && bottom === rows - 1) {
      this.start = this.start === 0 ? rows - 1 : this.start - 1;
      return out;
    }
    for (let r = bottom; r > top; r--) this.set(r, this.line(r - 1));
    this.set(top, out);
    return out;
  }

  /** Puts `line` at `row` in place of the line there. */
  replace(row: number, line: Line): void {
    this.set(row, line);
  }

  /** The lines top to bottom (a new array of the live lines). */
  toArray(): Line[] {
    const out: Line[] = new Array(this.lines.length);
    for (let r = 0; r < out.length; r++) out[r] = this.line(r);
    return out;
  }
}

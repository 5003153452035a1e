import { isRightHalf, Line, PAD } from "./line";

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

  /** A screen of blank lines. */
  static blank(cols: number, rows: number): ScreenBuffer {
    const lines: Line[] = new Array(rows);
    for (let i = 0; i < rows; i++) lines[i] = new Line(cols);
    return new ScreenBuffer(lines);
  }

  /**
   * The screen cut or padded to (cols, rows): rows go or come at the bottom,
   * lines are cut or padded on the right; text is not reflowed.
   */
  resized(cols: number, rows: number): ScreenBuffer {
    const out = this.toArray().slice(0, rows);
    while (out.length < rows) out.push(new Line(cols));
    for (let i = 0; i < rows; i++) {
      const was = out[i].length;
      if (was === cols) continue;
      // A row cut short lost its end: the row below no longer continues it.
      if (was > cols && i + 1 < rows) out[i + 1].wrapped = false;
      out[i] = out[i].resized(cols);
      // Padding before a wrap into the next row is no text.
      if (was < cols && i + 1 < rows && out[i + 1].wrapped) {
        const chars = out[i].chars;
        chars.fill(PAD, isRightHalf(chars[was]) ? was + 1 : was);
        out[i].markUsed(cols);
      }
    }
    return new ScreenBuffer(out);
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

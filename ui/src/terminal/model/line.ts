import { DEFAULT_WORD, decodeAttrs, type CellAttrs } from "./attrs";

export interface Cell {
  /** One UTF-16 code unit; " " for a blank, "" for the right half of a wide character. */
  char: string;
  attrs: CellAttrs;
}

export const BLANK = 0x20;
/** Stored code of the continuation cell right of a wide character. */
export const CONTINUATION = 0;

// Lines take their cells from shared 16 KiB slabs: one buffer allocation per
// several lines instead of one per line. A slab is freed with its last line;
// the emulator reuses discarded lines, so few slabs are pinned by one line.
const SLAB_BYTES = 16 * 1024;
let slab: ArrayBuffer | null = null;
let slabUsed = 0;

function allocate(bytes: number): [ArrayBuffer, number] {
  if (bytes > SLAB_BYTES / 8) return [new ArrayBuffer(bytes), 0];
  if (!slab || slabUsed + bytes > SLAB_BYTES) {
    slab = new ArrayBuffer(SLAB_BYTES);
    slabUsed = 0;
  }
  const at = slabUsed;
  slabUsed += (bytes + 7) & ~7;
  return [slab, at];
}

// Every change to any line takes a fresh stamp, so the view can tell a redrawn
// line from an untouched one by comparing (line object, stamp).
let stampSeq = 0;

/** One row of cells: a code unit and two attribute words per cell. */
export class Line {
  chars: Uint16Array;
  fg: Uint32Array;
  bg: Uint32Array;
  stamp = ++stampSeq;
  /** The line continues the one above it after an automatic wrap (kept in the scrollback too). */
  wrapped = false;
  /**
   * Cells that hold text when the next line continues this one: fewer than
   * the width after a wide character wrapped from the last column (its blank
   * is no text) or after the line was padded wider.
   */
  wrapEnd: number;
  // The stamp at which the line was last known to be all default blanks:
  // erasing such a line again costs nothing (a stream of ED 3, say).
  private blankAt: number;

  constructor(cols: number, bgWord = DEFAULT_WORD) {
    // Both attribute words first (4-byte aligned), then the units, in one slab.
    const [buffer, at] = allocate(cols * 10);
    this.fg = new Uint32Array(buffer, at, cols);
    this.bg = new Uint32Array(buffer, at + cols * 4, cols);
    this.chars = new Uint16Array(buffer, at + cols * 8, cols).fill(BLANK);
    if (bgWord !== DEFAULT_WORD) this.bg.fill(bgWord);
    this.blankAt = bgWord === DEFAULT_WORD ? this.stamp : -1;
    this.wrapEnd = cols;
  }

  get length(): number {
    return this.chars.length;
  }

  touch(): void {
    this.stamp = ++stampSeq;
  }

  /** Blanks cells [from, to) with the given background. */
  erase(from: number, to: number, bgWord = DEFAULT_WORD): void {
    const len = this.chars.length;
    if (to > len) to = len;
    if (from >= to) return;
    const whole = from === 0 && to === len && bgWord === DEFAULT_WORD;
    if (whole && this.blankAt === this.stamp) return;
    this.chars.fill(BLANK, from, to);
    this.fg.fill(DEFAULT_WORD, from, to);
    this.bg.fill(bgWord, from, to);
    this.touch();
    if (whole) this.blankAt = this.stamp;
  }

  /** Inserts n blank cells at col; cells pushed past the end are lost. */
  insertCells(col: number, n: number, bgWord: number): void {
    const len = this.chars.length;
    if (col >= len) return;
    n = Math.min(n, len - col);
    this.chars.copyWithin(col + n, col, len - n);
    this.fg.copyWithin(col + n, col, len - n);
    this.bg.copyWithin(col + n, col, len - n);
    this.erase(col, col + n, bgWord);
  }

  /** Removes n cells at col; the row is padded with blanks on the right. */
  deleteCells(col: number, n: number, bgWord: number): void {
    const len = this.chars.length;
    if (col >= len) return;
    n = Math.min(n, len - col);
    this.chars.copyWithin(col, col + n, len);
    this.fg.copyWithin(col, col + n, len);
    this.bg.copyWithin(col, col + n, len);
    this.erase(len - n, len, bgWord);
  }

  /** A copy of this line cut or padded to cols (the model never reflows). */
  resized(cols: number): Line {
    const line = new Line(cols);
    const n = Math.min(cols, this.chars.length);
    line.chars.set(this.chars.subarray(0, n));
    line.fg.set(this.fg.subarray(0, n));
    line.bg.set(this.bg.subarray(0, n));
    line.wrapped = this.wrapped;
    line.wrapEnd = Math.min(this.wrapEnd, cols);
    line.touch();
    return line;
  }

  cell(col: number): Cell {
    const code = this.chars[col];
    return {
      char: code === CONTINUATION ? "" : String.fromCharCode(code),
      attrs: decodeAttrs(this.fg[col], this.bg[col]),
    };
  }

  cells(): Cell[] {
    const out: Cell[] = [];
    for (let i = 0; i < this.chars.length; i++) out.push(this.cell(i));
    return out;
  }

  /** Makes the line a fresh one that continues nothing: blank, no wrap mark. */
  clear(bgWord = DEFAULT_WORD): void {
    this.erase(0, this.chars.length, bgWord);
    this.wrapped = false;
    this.wrapEnd = this.chars.length;
  }

  /** The line's text, continuation cells left out. */
  text(): string {
    let s = "";
    for (let i = 0; i < this.chars.length; i++) {
      const c = this.chars[i];
      if (c !== CONTINUATION) s += String.fromCharCode(c);
    }
    return s;
  }
}

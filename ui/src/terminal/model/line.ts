import { DEFAULT_WORD, decodeAttrs, type CellAttrs } from "./attrs";
import { isWide } from "./width";

export interface Cell {
  /**
   * The cell's text: one character, with any marks joined to it; " " for a
   * blank, "" for the right half of a wide character.
   */
  char: string;
  attrs: CellAttrs;
}

export const BLANK = 0x20;
/** Stored code of the continuation cell right of a wide character. */
export const CONTINUATION = 0;
/**
 * Stored code of a blank that is no text: where a line's text stopped at an
 * automatic wrap (the last cell of a wide character that wrapped whole, the
 * padding of a continued line the grid widened). Drawn as a blank; copying
 * leaves it out. No printed unit is below 0x20, so it is never text.
 */
export const PAD = 0x01;
/** Most UTF-16 units one cell holds; further marks joined to it are dropped. */
export const CELL_TEXT_MAX = 32;
/** Stored code of a cell whose text (a character with marks joined) is kept aside (cellTexts). */
export const JOINED = 0x02;
/**
 * Whether a stored unit is the right half of a wide character: a continuation
 * cell, or the low surrogate of a wide character above U+FFFF, whose high
 * surrogate stands in the left half (the pair, as it arrived, in two cells).
 */
export const isRightHalf = (unit: number) => unit === CONTINUATION || (unit & 0xfc00) === 0xdc00;
/** Whether a stored unit may have its cell's text kept aside (a high surrogate or JOINED). */
export const inExtra = (unit: number) => (unit & 0xfc00) === 0xd800 || unit === JOINED;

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

/**
 * Text of the cells that need more than their unit, by line and column: a
 * narrow character above U+FFFF (its unit in `chars` the high surrogate, the
 * cell to the right its own) or a character with marks joined to it (its
 * unit JOINED). Kept beside the lines, since few have any: a field would
 * cost every line of the scrollback. An entry counts only while its cell's
 * unit says so (`inExtra`), so overwriting or erasing a cell costs no map
 * work (a wide pair's text is its two units). Stale entries are at most one
 * a column, and go with their line. An array by column: a row of marked
 * letters costs a slot a cell, and a lone entry keeps the array sparse.
 */
const cellTexts = new WeakMap<Line, (string | undefined)[]>();

// Joined texts repeat (the same letter and mark down a column of output):
// one string each, not one a cell. Bounded: emptied when full.
const INTERNED_MAX = 4096;
const interned = new Map<string, string>();

function intern(text: string): string {
  const known = interned.get(text);
  if (known !== undefined) return known;
  if (interned.size >= INTERNED_MAX) interned.clear();
  interned.set(text, text);
  return text;
}

// Every change to any line takes a fresh stamp, so the view can tell a redrawn
// line from an untouched one by comparing (line object, stamp).
let stampSeq = 0;

/**
 * A line as a view reads it: its cells, stamp and wrap mark, none of its
 * writing methods. (TypeScript has no read-only typed arrays: the cells are
 * the line's own arrays, read only by convention.)
 */
export type LineView = Readonly<
  Pick<Line, "chars" | "fg" | "bg" | "stamp" | "wrapped" | "length" | "cellText">
>;

/** One row of cells: a code unit and two attribute words per cell. */
export class Line {
  chars: Uint16Array;
  fg: Uint32Array;
  bg: Uint32Array;
  stamp = ++stampSeq;
  /** The line continues the one above it after an automatic wrap (kept in the scrollback too). */
  wrapped = false;
  // The stamp at which the line was last known to be all default blanks:
  // erasing such a line again costs nothing (a stream of ED 3, say).
  private blankAt: number;
  /**
   * Cells from here to the end are default blanks (a blank, default
   * attributes): clearing a recycled line touches only what it used, and
   * printing with default attributes on a fresh line paints nothing.
   */
  used: number;

  constructor(cols: number, bgWord = DEFAULT_WORD) {
    // Both attribute words first (4-byte aligned), then the units, in one slab.
    const [buffer, at] = allocate(cols * 10);
    this.fg = new Uint32Array(buffer, at, cols);
    this.bg = new Uint32Array(buffer, at + cols * 4, cols);
    this.chars = new Uint16Array(buffer, at + cols * 8, cols).fill(BLANK);
    if (bgWord !== DEFAULT_WORD) this.bg.fill(bgWord);
    this.blankAt = bgWord === DEFAULT_WORD ? this.stamp : -1;
    this.used = bgWord === DEFAULT_WORD ? 0 : cols;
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
    this.splitAt(from);
    this.splitAt(to);
    this.fillBlank(from, to, bgWord);
    if (whole) this.blankAt = this.stamp;
  }

  /** Inserts n blank cells at col; cells pushed past the end are lost. */
  insertCells(col: number, n: number, bgWord: number): void {
    const len = this.chars.length;
    if (col >= len) return;
    n = Math.min(n, len - col);
    this.splitAt(col);
    this.splitAt(len - n); // a wide character pushed half off the end
    this.moveTexts(col, len - n, n);
    this.used = Math.min(len, this.used + n);
    this.chars.copyWithin(col + n, col, len - n);
    this.fg.copyWithin(col + n, col, len - n);
    this.bg.copyWithin(col + n, col, len - n);
    this.fillBlank(col, col + n, bgWord);
  }

  /** Removes n cells at col; the row is padded with blanks on the right. */
  deleteCells(col: number, n: number, bgWord: number): void {
    const len = this.chars.length;
    if (col >= len) return;
    n = Math.min(n, len - col);
    this.splitAt(col);
    this.splitAt(col + n);
    this.moveTexts(col + n, len, -n);
    this.chars.copyWithin(col, col + n, len);
    this.fg.copyWithin(col, col + n, len);
    this.bg.copyWithin(col, col + n, len);
    // Not erase(): its own split would read the cells just moved into place.
    this.fillBlank(len - n, len, bgWord);
  }

  /** Blanks cells [from, to), both edges already split. */
  private fillBlank(from: number, to: number, bgWord: number): void {
    if (bgWord === DEFAULT_WORD) {
      // Past `used` the cells are default blanks already.
      const end = Math.min(to, this.used);
      if (end > from) {
        this.chars.fill(BLANK, from, end);
        this.fg.fill(DEFAULT_WORD, from, end);
        this.bg.fill(DEFAULT_WORD, from, end);
      }
      if (to >= this.used && from < this.used) this.used = from;
    } else {
      this.chars.fill(BLANK, from, to);
      this.fg.fill(DEFAULT_WORD, from, to);
      this.bg.fill(bgWord, from, to);
      if (to > this.used) this.used = to;
    }
    this.touch();
  }

  /** Cells before `to` may hold text or attributes now (written by the emulator). */
  markUsed(to: number): void {
    if (to > this.used) this.used = to;
  }

  /** A copy of this line cut or padded to cols (the model never reflows). */
  resized(cols: number): Line {
    const line = new Line(cols);
    const n = Math.min(cols, this.chars.length);
    line.used = Math.min(this.used, cols);
    line.chars.set(this.chars.subarray(0, n));
    line.fg.set(this.fg.subarray(0, n));
    line.bg.set(this.bg.subarray(0, n));
    // A wide character cut in half at the new edge leaves a blank.
    if (n === cols && n < this.chars.length && isRightHalf(this.chars[n]))
      line.chars[n - 1] = BLANK;
    const texts = cellTexts.get(this);
    if (texts) {
      const end = Math.min(cols, texts.length);
      for (let col = 0; col < end; col++) {
        const text = texts[col];
        if (text !== undefined) line.setText(col, text);
      }
    }
    // A wide character that stood alone in the last column (a grid of one
    // column) gets the right half it had no room for.
    if (n < cols && this.lacksRightHalf(n - 1)) {
      const code = this.chars[n - 1];
      // A pair stands in its two cells; any other text is the left cell's own.
      line.chars[n] =
        (code & 0xfc00) === 0xd800 ? this.cellText(n - 1).charCodeAt(1) : CONTINUATION;
      line.markUsed(n + 1);
    }
    line.wrapped = this.wrapped;
    line.touch();
    return line;
  }

  /** The text a cell shows: "" for the right half of a wide character. */
  cellText(col: number): string {
    const code = this.chars[col];
    if (isRightHalf(code)) return "";
    if (!inExtra(code)) return String.fromCharCode(code === PAD ? BLANK : code);
    // A wide pair stands in its two cells; a narrow one has its text aside.
    const next = col + 1 < this.chars.length ? this.chars[col + 1] : CONTINUATION;
    if (code !== JOINED && next !== CONTINUATION && isRightHalf(next))
      return String.fromCharCode(code, next);
    return cellTexts.get(this)?.[col] ?? "\ufffd";
  }

  /** Whether the last cell holds a wide character with no room for its right half. */
  lacksRightHalf(col: number): boolean {
    return col >= 0 && col === this.chars.length - 1 && isWide(this.cellText(col));
  }

  cell(col: number): Cell {
    return { char: this.cellText(col), attrs: decodeAttrs(this.fg[col], this.bg[col]) };
  }

  /**
   * Gives cells [from, to) the attribute words (the printing loop wrote
   * their units). On cells that were default blanks default words are there
   * already.
   */
  paint(from: number, to: number, fgw: number, bgw: number): void {
    const fresh = from >= this.used;
    this.markUsed(to);
    if (fresh && fgw === DEFAULT_WORD && bgw === DEFAULT_WORD) return;
    if (to - from > 16) {
      this.fg.fill(fgw, from, to);
      this.bg.fill(bgw, from, to);
      return;
    }
    const { fg, bg } = this;
    for (let c = from; c < to; c++) {
      fg[c] = fgw;
      bg[c] = bgw;
    }
  }

  /**
   * A zero-width character (a combining mark, ZWJ, a variation selector)
   * joins the character before the cursor at `col`: the one in the cursor's
   * cell while a wrap is pending, else the one left of it. At the start of a
   * row there is nothing to join and it is dropped.
   */
  joinBefore(col: number, pending: boolean, text: string): void {
    let at = pending ? col : col - 1;
    if (at >= 0 && isRightHalf(this.chars[at])) at--;
    if (at >= 0) this.join(at, text);
  }

  /** Joins a mark (or any zero-width text) to the cell's text, up to CELL_TEXT_MAX units. */
  join(col: number, text: string): void {
    const was = this.cellText(col);
    if (was.length + text.length > CELL_TEXT_MAX) return;
    this.setText(col, was + text);
    this.chars[col] = JOINED;
    this.markUsed(col + 1);
    this.touch();
  }

  /**
   * Before the cells on one side of the boundary left of `col` change: a
   * wide character across it is blanked whole, so no lone half is left (a
   * lone left half would draw two cells wide, a lone right half as nothing).
   */
  splitAt(col: number): void {
    if (col <= 0 || col >= this.chars.length || !isRightHalf(this.chars[col])) return;
    this.blankCell(col - 1);
    this.chars[col] = BLANK;
  }

  blankCell(col: number): void {
    this.chars[col] = BLANK;
  }

  /** The pads right before `col` become blanks. */
  unpad(col: number): void {
    for (let c = col - 1; c >= 0 && this.chars[c] === PAD; c--) this.chars[c] = BLANK;
  }

  /** Gives a cell text of more than its unit (see cellTexts). */
  setText(col: number, text: string): void {
    let texts = cellTexts.get(this);
    if (!texts) cellTexts.set(this, (texts = []));
    texts[col] = intern(text);
  }

  /** Moves the texts of cells [from, to) by `by` columns (insert or delete); those between go. */
  private moveTexts(from: number, to: number, by: number): void {
    const texts = cellTexts.get(this);
    if (!texts) return;
    const moved: (string | undefined)[] = [];
    const keep = Math.min(from, from + by, texts.length);
    for (let col = 0; col < keep; col++) if (texts[col] !== undefined) moved[col] = texts[col];
    for (let col = from; col < Math.min(to, texts.length); col++)
      if (texts[col] !== undefined) moved[col + by] = texts[col];
    cellTexts.set(this, moved);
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
  }

  /** The line's text, continuation cells left out. */
  text(): string {
    let s = "";
    for (let i = 0; i < this.chars.length; i++) s += this.cellText(i);
    return s;
  }
}

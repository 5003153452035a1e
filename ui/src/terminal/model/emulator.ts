import { DEFAULT_WORD, decodeAttrs, type CellAttrs } from "./attrs";
import { CONTINUATION, isRightHalf, Line, PAD } from "./line";
import { Ring } from "./ring";
import { BMP_WIDTH, bmpWidth, charWidth, HIGH_SURROGATE, NARROW_BELOW } from "./width";
import { C0 } from "../parser/c0";
import { Parser, type Params, type ParserSink } from "../parser/parser";
import { dispatchCsi, dispatchEsc, execute } from "./controls";
import { handleOsc } from "./osc";
import type { ClipboardSink, ScreenOps } from "./screen";

/** How the terminal reaches the world outside it; it never replies to the host. */
export type TerminalClient = ClipboardSink;

export interface SavedCursor {
  row: number;
  col: number;
  fgWord: number;
  bgWord: number;
}

/** Screen model and parser of one terminal; free of the DOM. */
export class TerminalEmulator implements ParserSink, ScreenOps {
  cols: number;
  rows: number;
  readonly scrollbackLimit: number;
  screen: Line[];
  altScreen: Line[] | null = null;
  useAltScreen = false;
  scrollback: Ring<Line>;
  curRow = 0;
  curCol = 0;
  cursorVisible = true;
  /** Current attributes, packed (see attrs.ts). */
  fgWord = DEFAULT_WORD;
  bgWord = DEFAULT_WORD;
  savedCursor: SavedCursor | null = null;
  altSavedCursor: SavedCursor | null = null;
  scrollTop = 0;
  scrollBottom: number;
  autoWrap = true;
  wrapNext = false;
  mouseTracking = 0;
  mouseSgr = false;
  /** The program asked for pasted text between markers (mode 2004). */
  bracketedPaste = false;
  cwd: string | null = null;
  viewOffset = 0;
  version = 0;
  /** Code point of the character printed last (REP), or -1. */
  lastChar = -1;
  /** A high surrogate that ended the last write, waiting for its other half. */
  private pendingHigh = -1;
  readonly parser: Parser;
  client: TerminalClient;
  /** Lines that left the screen for good, reused as new blank lines. */
  private spare: Line[] = [];

  constructor(cols = 80, rows = 24, scrollbackLimit = 5000, client: TerminalClient = {}) {
    this.cols = cols;
    this.rows = rows;
    this.scrollbackLimit = scrollbackLimit;
    this.client = client;
    this.screen = blankScreen(cols, rows);
    this.scrollback = new Ring(scrollbackLimit);
    this.scrollBottom = rows - 1;
    this.parser = new Parser(this);
  }

  /** Current attributes in readable form. */
  get attrs(): CellAttrs {
    return decodeAttrs(this.fgWord, this.bgWord);
  }

  write(text: string): void {
    this.parser.feed(text);
    this.version++;
  }

  // ---- parser sink -------------------------------------------------------

  // The hot loop: state lives in locals and is written back once at the end.
  // Every cell one call writes on a row takes the same attributes, so the loop
  // stores only code units and each row's touched span is painted once.
  print(data: string, start: number, end: number): number {
    if (start >= end || data.charCodeAt(start) < C0.SP) return start;
    if (this.pendingHigh >= 0) start = this.printPendingHigh(data, start);
    if (start >= end) return end;
    const cols = this.cols;
    const autoWrap = this.autoWrap;
    let line = this.screen[this.curRow];
    line.touch();
    let chars = line.chars;
    let col = this.curCol;
    let pending = this.wrapNext;
    // Text written after pads (past a wrap's end) makes them blanks of the text.
    if (col > 0 && chars[col - 1] === PAD) line.unpad(col);
    let from = col; // first cell written on this row
    let to = col; // one past the last
    let last = this.lastChar;
    // The next character takes the slow path below: a wrap is pending, or the
    // cell under the cursor is a right half.
    let guard = pending || isRightHalf(chars[col]);
    let i = start;
    for (; i < end; i++) {
      let code = data.charCodeAt(i);
      if (code < C0.SP) break;
      if (!guard) {
        // Most output: a character of the BMP whose width is known, written as it is.
        if (code < NARROW_BELOW || BMP_WIDTH[code] === 1) {
          chars[col] = code;
          last = code;
          if (++col >= cols) {
            pending = guard = true;
            col = cols - 1;
            to = cols;
          } else to = col;
          continue;
        }
        if (BMP_WIDTH[code] === 2 && col < cols - 1) {
          chars[col] = code;
          chars[col + 1] = CONTINUATION;
          last = code;
          col += 2;
          if (col >= cols) {
            pending = guard = true;
            col = cols - 1;
            to = cols;
          } else to = col;
          continue;
        }
      }
      let width = 1;
      let low = 0; // the low half when `code` is the high half of a pair
      if (code >= NARROW_BELOW) {
        width = bmpWidth(code);
        if (width >= HIGH_SURROGATE) {
          if (width === HIGH_SURROGATE && i + 1 >= end) {
            // The pair's other half comes with the next write.
            this.pendingHigh = code;
            i++;
            break;
          }
          low = width === HIGH_SURROGATE ? data.charCodeAt(i + 1) : 0;
          if (low >= 0xdc00 && low <= 0xdfff) {
            i++;
            width = charWidth(((code - 0xd800) << 10) + (low - 0xdc00) + 0x10000);
          } else {
            code = REPLACEMENT; // a lone half
            low = 0;
            width = 1;
          }
        }
        if (width === 0) {
          this.joinToPrevious(line, col, pending, pairText(code, low));
          guard = pending || isRightHalf(chars[col]);
          continue;
        }
      }
      if (pending && autoWrap) {
        this.paint(line, from, to);
        line = this.wrapLine();
        chars = line.chars;
        col = from = to = 0;
        pending = false;
      }
      // Writing over the right half of a wide character blanks its left half
      // (without auto-wrap the last column may hold one this call wrote).
      if ((col === from || pending) && isRightHalf(chars[col])) line.splitAt(col);
      last = low === 0 ? code : ((code - 0xd800) << 10) + (low - 0xdc00) + 0x10000;
      if (width === 1) {
        chars[col] = code;
        // A narrow pair keeps its text aside: its right neighbour is a cell of its own.
        if (low !== 0) line.setText(col, pairText(code, low));
        if (++col >= cols) {
          pending = true;
          col = cols - 1;
          to = cols;
        } else to = col;
        guard = pending;
        continue;
      }
      if (col >= cols - 1) {
        // A wide character that does not fit on this row wraps whole.
        if (!autoWrap) {
          pending = guard = true;
          continue;
        }
        chars[col] = PAD; // a blank, and no text
        this.paint(line, from, cols);
        line = this.wrapLine();
        chars = line.chars;
        col = from = 0;
      }
      chars[col] = code;
      if (low === 0) {
        if (col + 1 < cols) chars[col + 1] = CONTINUATION;
      } else {
        // A wide pair stands in its two cells as it came: no map work for an emoji.
        if (col + 1 < cols) chars[col + 1] = low;
      }
      col += 2;
      if (col >= cols) {
        pending = true;
        col = cols - 1;
        to = cols;
      } else to = col;
      guard = pending;
    }
    // Writing over the left half of a wide character blanks its right half.
    if (to > from && to < cols && isRightHalf(chars[to])) line.blankCell(to);
    this.paint(line, from, to);
    this.curCol = col;
    this.wrapNext = pending;
    this.lastChar = last;
    return i;
  }

  /** The first unit of a write completes (or abandons) a pair cut by the last one. */
  private printPendingHigh(data: string, start: number): number {
    const high = this.pendingHigh;
    this.pendingHigh = -1;
    const low = data.charCodeAt(start);
    if (low >= 0xdc00 && low <= 0xdfff) {
      this.print(String.fromCharCode(high, low), 0, 2);
      return start + 1;
    }
    this.print(String.fromCharCode(REPLACEMENT), 0, 1);
    return start;
  }

  /** A half pair left over when a control or sequence follows shows as U+FFFD. */
  private flushPendingHigh(): void {
    if (this.pendingHigh < 0) return;
    this.pendingHigh = -1;
    this.print(String.fromCharCode(REPLACEMENT), 0, 1);
  }

  /**
   * A zero-width character (a combining mark, ZWJ, a variation selector)
   * joins the character before the cursor: the one in the cursor's cell while
   * a wrap is pending, else the one left of it. The cursor does not move; at
   * the start of a row there is nothing to join and it is dropped.
   */
  private joinToPrevious(line: Line, col: number, pending: boolean, text: string): void {
    let at = pending ? col : col - 1;
    if (at >= 0 && isRightHalf(line.chars[at])) at--;
    if (at >= 0) line.join(at, text);
  }

  /** Gives cells [from, to) the current attributes. */
  private paint(line: Line, from: number, to: number): void {
    const fgw = this.fgWord;
    const bgw = this.bgWord;
    if (to - from > 16) {
      line.fg.fill(fgw, from, to);
      line.bg.fill(bgw, from, to);
      return;
    }
    const { fg, bg } = line;
    for (let c = from; c < to; c++) {
      fg[c] = fgw;
      bg[c] = bgw;
    }
  }

  execute(code: number): void {
    if (this.pendingHigh >= 0) this.flushPendingHigh();
    execute(this, code);
  }

  csi(params: Params, final: number, prefix: number, intermediates: string): void {
    if (this.pendingHigh >= 0) this.flushPendingHigh();
    dispatchCsi(this, params, final, prefix, intermediates);
  }

  esc(final: number, intermediates: string): void {
    if (this.pendingHigh >= 0) this.flushPendingHigh();
    dispatchEsc(this, final, intermediates);
  }

  osc(data: string): void {
    if (this.pendingHigh >= 0) this.flushPendingHigh();
    handleOsc(this, data);
  }

  // ---- screen operations -------------------------------------------------

  /** Automatic wrap: next row, marked as continuing the one above. */
  private wrapLine(): Line {
    this.curCol = 0;
    this.lineFeed();
    const line = this.screen[this.curRow];
    line.wrapped = true;
    line.touch();
    return line;
  }

  lineFeed(): void {
    if (this.curRow === this.scrollBottom) this.scrollUp(1);
    else if (this.curRow < this.rows - 1) this.curRow++;
    this.wrapNext = false;
    this.screen[this.curRow].wrapped = false;
  }

  /** Background that erased and inserted cells take (background-colour erase). */
  get eraseBg(): number {
    return this.bgWord;
  }

  scrollUp(n: number): void {
    const top = this.scrollTop;
    const bottom = this.scrollBottom;
    const height = bottom - top + 1;
    const feeds = top === 0 && !this.useAltScreen;
    // Past this many steps every further one leaves the same screen and scrollback.
    n = Math.min(n, feeds ? height + this.scrollbackLimit + 1 : height);
    const screen = this.screen;
    for (let k = 0; k < n; k++) {
      const out = screen[top];
      // Lines move up by reference; no cells are copied.
      for (let r = top; r < bottom; r++) screen[r] = screen[r + 1];
      if (feeds) {
        const dropped = this.pushScrollback(out);
        if (dropped) this.discard(dropped);
      } else this.discard(out);
      screen[bottom] = this.blankLine();
    }
    // A line whose line above left for good continues nothing on screen.
    if (n > 0) {
      if (!feeds) this.unlink(top);
      this.unlink(bottom + 1);
    }
  }

  scrollDown(n: number): void {
    const top = this.scrollTop;
    const bottom = this.scrollBottom;
    n = Math.min(n, bottom - top + 1);
    const screen = this.screen;
    for (let k = 0; k < n; k++) {
      this.discard(screen[bottom]);
      for (let r = bottom; r > top; r--) screen[r] = screen[r - 1];
      screen[top] = this.blankLine();
    }
    if (n > 0) {
      this.unlink(top + n);
      this.unlink(bottom + 1);
    }
  }

  /** Row `row` (when on screen) no longer continues the row above it. */
  unlink(row: number): void {
    if (row >= 0 && row < this.rows) this.screen[row].wrapped = false;
  }

  /** A blank line of the screen's width with the erase background. */
  blankLine(): Line {
    const line = this.spare.pop();
    if (!line) return new Line(this.cols, this.eraseBg);
    line.clear(this.eraseBg);
    return line;
  }

  /** Keeps a line that left the screen for good, for reuse. */
  discard(line: Line): void {
    if (line.length === this.cols && this.spare.length < 2 * this.rows) this.spare.push(line);
  }

  /** Appends a line that left the screen; returns the line dropped off the far end. */
  private pushScrollback(line: Line): Line | undefined {
    const dropped = this.scrollback.push(line);
    if (dropped && this.viewOffset > 0) this.viewOffset--;
    if (this.viewOffset > 0) {
      this.viewOffset = Math.min(this.viewOffset + 1, this.scrollback.length);
    }
    return dropped;
  }

  setMargins(top: number, bottom: number): void {
    this.scrollTop = top;
    this.scrollBottom = bottom;
  }

  /** Empties the scrollback; costs the lines it held, not its capacity. */
  clearScrollback(): void {
    this.scrollback.clear();
    this.viewOffset = 0;
  }

  saveCursor(): void {
    this.savedCursor = this.cursorState();
  }

  restoreCursor(saved = this.savedCursor): void {
    if (!saved) return;
    this.curRow = Math.min(saved.row, this.rows - 1);
    this.curCol = Math.min(saved.col, this.cols - 1);
    this.fgWord = saved.fgWord;
    this.bgWord = saved.bgWord;
  }

  private cursorState(): SavedCursor {
    return { row: this.curRow, col: this.curCol, fgWord: this.fgWord, bgWord: this.bgWord };
  }

  enterAltScreen(): void {
    if (this.useAltScreen) return;
    this.altSavedCursor = this.cursorState();
    this.altScreen = this.screen;
    this.screen = blankScreen(this.cols, this.rows);
    this.useAltScreen = true;
    this.curRow = 0;
    this.curCol = 0;
    this.scrollTop = 0;
    this.scrollBottom = this.rows - 1;
  }

  leaveAltScreen(): void {
    if (!this.useAltScreen || !this.altScreen) return;
    for (const line of this.screen) this.discard(line);
    this.screen = this.altScreen;
    for (const line of this.screen) line.touch();
    this.altScreen = null;
    this.useAltScreen = false;
    this.restoreCursor(this.altSavedCursor);
    this.scrollTop = 0;
    this.scrollBottom = this.rows - 1;
  }

  resize(cols: number, rows: number): void {
    cols = Math.max(1, Math.floor(cols));
    rows = Math.max(1, Math.floor(rows));
    if (cols === this.cols && rows === this.rows) return;
    this.cols = cols;
    this.rows = rows;
    this.spare = [];
    this.scrollTop = 0;
    this.scrollBottom = rows - 1;
    this.screen = resizeScreen(this.screen, cols, rows);
    if (this.altScreen) this.altScreen = resizeScreen(this.altScreen, cols, rows);
    this.curRow = Math.min(this.curRow, rows - 1);
    this.curCol = Math.min(this.curCol, cols - 1);
    this.version++;
  }

  /**
   * RIS from the program itself: the full reset below, and the program's
   * bracketed paste ends with it (a shell turns it on again at its prompt).
   */
  resetByProgram(): void {
    this.reset();
    this.bracketedPaste = false;
  }

  /**
   * Full reset; the size, the scrollback limit, the mouse mode and bracketed
   * paste survive it: the workspace resets on every tab switch, and tmux does
   * not send those modes again when it redraws.
   */
  reset(): void {
    this.screen = blankScreen(this.cols, this.rows);
    this.altScreen = null;
    this.useAltScreen = false;
    this.scrollback.clear();
    this.curRow = 0;
    this.curCol = 0;
    this.fgWord = DEFAULT_WORD;
    this.bgWord = DEFAULT_WORD;
    this.savedCursor = null;
    this.altSavedCursor = null;
    this.scrollTop = 0;
    this.scrollBottom = this.rows - 1;
    this.autoWrap = true;
    this.wrapNext = false;
    this.cursorVisible = true;
    this.parser.reset();
    this.cwd = null;
    this.lastChar = -1;
    this.pendingHigh = -1;
    this.viewOffset = 0;
    this.version++;
  }

  clear(): void {
    this.clearScrollback();
    this.version++;
  }

  /** Appends plain text lines (nothing interpreted) to the scrollback. */
  loadScrollback(text: string): void {
    const pieces = text.split("\n");
    if (pieces.length > 0 && pieces[pieces.length - 1] === "") pieces.pop();
    // Only the newest `scrollbackLimit` lines can remain.
    for (const piece of pieces.slice(Math.max(0, pieces.length - this.scrollbackLimit))) {
      const line = new Line(this.cols);
      const n = Math.min(piece.length, this.cols);
      for (let i = 0; i < n; i++) line.chars[i] = piece.charCodeAt(i);
      line.touch();
      this.scrollback.push(line);
    }
    this.viewOffset = Math.min(this.viewOffset, this.scrollback.length);
    this.version++;
  }

  // ---- viewport and queries ----------------------------------------------

  getScreenLines(): Line[] {
    return this.screen;
  }

  getScrollbackLines(): Line[] {
    return this.scrollback.toArray();
  }

  getScrollbackLength(): number {
    return this.scrollback.length;
  }

  getViewportLines(): Line[] {
    const length = this.scrollback.length;
    const k = Math.min(this.viewOffset, length);
    if (k === 0) return this.screen.slice();
    const out: Line[] = [];
    for (let i = length - k; i < length && out.length < this.rows; i++) {
      out.push(this.scrollback.get(i));
    }
    for (let i = 0; out.length < this.rows; i++) out.push(this.screen[i]);
    return out;
  }

  getViewOffset(): number {
    return this.viewOffset;
  }

  scrollViewport(delta: number): number {
    const old = this.viewOffset;
    const next = Math.max(0, Math.min(old + delta, this.scrollback.length));
    if (next === old) return 0;
    this.viewOffset = next;
    this.version++;
    return next - old;
  }

  resetViewport(): void {
    if (this.viewOffset === 0) return;
    this.viewOffset = 0;
    this.version++;
  }

  /** One flag per screen row: the row continues the row above after an automatic wrap. */
  getWrappedRows(): boolean[] {
    return this.screen.map((line) => line.wrapped);
  }

  getCursorRow(): number {
    return this.curRow;
  }

  getCursorCol(): number {
    return this.curCol;
  }

  isMouseEnabled(): boolean {
    return this.mouseTracking !== 0;
  }

  isAltScreen(): boolean {
    return this.useAltScreen;
  }

  getCwd(): string | null {
    return this.cwd;
  }

  /** A wheel report; column and row are 1-based. */
  encodeMouseReport(button: number, column: number, row: number): string {
    if (this.mouseSgr) return `\x1b[<${button};${column};${row}M`;
    const unit = (v: number) => String.fromCharCode(Math.max(0, Math.min(255, v)) + 32);
    return "\x1b[M" + unit(button) + unit(column) + unit(row);
  }
}

const REPLACEMENT = 0xfffd;

const pairText = (code: number, low: number) =>
  low === 0 ? String.fromCharCode(code) : String.fromCharCode(code, low);

function blankScreen(cols: number, rows: number): Line[] {
  const lines: Line[] = new Array(rows);
  for (let i = 0; i < rows; i++) lines[i] = new Line(cols);
  return lines;
}

function resizeScreen(lines: Line[], cols: number, rows: number): Line[] {
  const out = lines.slice(0, rows);
  while (out.length < rows) out.push(new Line(cols));
  for (let i = 0; i < rows; i++) {
    const was = out[i].length;
    if (was === cols) continue;
    out[i] = out[i].resized(cols);
    // Padding before a wrap into the next row is no text.
    if (was < cols && i + 1 < rows && out[i + 1].wrapped) out[i].chars.fill(PAD, was);
  }
  return out;
}

import { DEFAULT_WORD, decodeAttrs, type CellAttrs } from "./attrs";
import { CONTINUATION, isRightHalf, Line, PAD } from "./line";
import { Scrollback } from "./scrollback";
import { ScreenBuffer } from "./screen-buffer";
import { BMP_WIDTH, bmpWidth, charWidth, HIGH_SURROGATE, NARROW_BELOW } from "./width";
import { C0 } from "../parser/c0";
import { Parser, type Params, type ParserSink } from "../parser/parser";
import { dispatchCsi, dispatchEsc, execute } from "./controls";
import { handleOsc } from "./osc";
import { mouseReport } from "./mouse";
import type { ClipboardSink, SavedCursor, ScreenOps } from "./screen";
import type { TerminalModel } from "./screen-view";

/** How the terminal reaches the world outside it; it never replies to the host. */
export type TerminalClient = ClipboardSink;

/** Screen model and parser of one terminal; free of the DOM. */
export class TerminalEmulator implements ParserSink, ScreenOps, TerminalModel {
  // State the control functions set (through ScreenOps) is public; the rest
  // is private, with a getter where the view or the controls read it.
  private _cols: number;
  private _rows: number;
  readonly scrollbackLimit: number;
  private _screen: ScreenBuffer;
  /** The main screen, kept while the alternate one is shown. */
  private mainScreen: ScreenBuffer | null = null;
  private _altScreenActive = false;
  private scrollback: Scrollback;
  curRow = 0;
  curCol = 0;
  cursorVisible = true;
  /** Current attributes, packed (see attrs.ts). */
  fgWord = DEFAULT_WORD;
  bgWord = DEFAULT_WORD;
  private savedCursor: SavedCursor | null = null;
  private altSavedCursor: SavedCursor | null = null;
  private _scrollTop = 0;
  private _scrollBottom: number;
  autoWrap = true;
  wrapNext = false;
  mouseTracking = 0;
  mouseSgr = false;
  /** The program asked for pasted text between markers (mode 2004). */
  bracketedPaste = false;
  cwd: string | null = null;
  private _version = 0;
  /** Code point of the character printed last (REP), or -1. */
  private _lastChar = -1;
  /** A high surrogate that ended the last write, waiting for its other half. */
  private pendingHigh = -1;
  readonly parser: Parser;
  readonly client: TerminalClient;
  /** Lines that left the screen for good, reused as new blank lines. */
  private spare: Line[] = [];

  constructor(cols = 80, rows = 24, scrollbackLimit = 5000, client: TerminalClient = {}) {
    this._cols = cols;
    this._rows = rows;
    this.scrollbackLimit = scrollbackLimit;
    this.client = client;
    this._screen = ScreenBuffer.blank(cols, rows);
    this.scrollback = new Scrollback(scrollbackLimit);
    this._scrollBottom = rows - 1;
    this.parser = new Parser(this);
  }

  get cols(): number {
    return this._cols;
  }

  get rows(): number {
    return this._rows;
  }

  /** The screen's line at `row`. */
  line(row: number): Line {
    return this._screen.line(row);
  }

  get altScreenActive(): boolean {
    return this._altScreenActive;
  }

  get scrollTop(): number {
    return this._scrollTop;
  }

  get scrollBottom(): number {
    return this._scrollBottom;
  }

  get viewOffset(): number {
    return this.scrollback.viewOffset;
  }

  get version(): number {
    return this._version;
  }

  /** Current attributes in readable form. */
  get attrs(): CellAttrs {
    return decodeAttrs(this.fgWord, this.bgWord);
  }

  get lastChar(): number {
    return this._lastChar;
  }

  write(text: string): void {
    this.parser.feed(text);
    this._version++;
  }

  // ---- parser sink -------------------------------------------------------

  // The hot loop: state lives in locals and is written back once at the end.
  // Every cell one call writes on a row takes the same attributes, so the loop
  // stores only code units and each row's touched span is painted once.
  print(data: string, start: number, end: number): number {
    if (start >= end || data.charCodeAt(start) < C0.SP) return start;
    if (this.pendingHigh >= 0) start = this.printPendingHigh(data, start);
    if (start >= end) return end;
    const cols = this._cols;
    const autoWrap = this.autoWrap;
    let line = this._screen.line(this.curRow);
    line.touch();
    let chars = line.chars;
    let col = this.curCol;
    let pending = this.wrapNext;
    // Text written after pads (past a wrap's end) makes them blanks of the text.
    if (col > 0 && chars[col - 1] === PAD) line.unpad(col);
    let from = col; // first cell written on this row
    let to = col; // one past the last
    let last = this._lastChar;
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
          // The narrow characters after it that fit on the row, in one go.
          chars[col] = code;
          const stop = Math.min(end, i + cols - col);
          let j = i + 1;
          for (; j < stop; j++) {
            const c = data.charCodeAt(j);
            if (c < C0.SP || (c >= NARROW_BELOW && BMP_WIDTH[c] !== 1)) break;
            chars[col + j - i] = c;
          }
          col += j - i;
          last = data.charCodeAt(j - 1);
          i = j - 1;
          if (col >= cols) {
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
          line.joinBefore(col, pending, pairText(code, low));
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
        else line.setText(col, pairText(code, low)); // a grid of one column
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
    this._lastChar = last;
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

  /** Gives cells [from, to) of `line` the current attributes. */
  private paint(line: Line, from: number, to: number): void {
    line.paint(from, to, this.fgWord, this.bgWord);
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
    const line = this._screen.line(this.curRow);
    line.wrapped = true;
    line.touch();
    return line;
  }

  lineFeed(): void {
    if (this.curRow === this._scrollBottom) this.scrollUp(1);
    else if (this.curRow < this._rows - 1) this.curRow++;
    this.wrapNext = false;
    this._screen.line(this.curRow).wrapped = false;
  }

  /** Background that erased and inserted cells take (background-colour erase). */
  get eraseBg(): number {
    return this.bgWord;
  }

  scrollUp(n: number): void {
    const top = this._scrollTop;
    const bottom = this._scrollBottom;
    const height = bottom - top + 1;
    const feeds = top === 0 && !this._altScreenActive;
    // Past this many steps every further one leaves the same screen and scrollback.
    n = Math.min(n, feeds ? height + this.scrollbackLimit + 1 : height);
    const screen = this._screen;
    for (let k = 0; k < n; k++) {
      // Lines move by reference; no cells are copied.
      const out = screen.rotateUp(top, bottom);
      if (feeds) {
        const dropped = this.scrollback.push(out);
        if (dropped) this.discard(dropped);
        screen.replace(bottom, this.blankLine());
      } else out.clear(this.eraseBg);
    }
    // A line whose line above left for good continues nothing on screen.
    if (n > 0) {
      if (!feeds) this.unlink(top);
      this.unlink(bottom + 1);
    }
  }

  scrollDown(n: number): void {
    this.shiftDown(this._scrollTop, n);
  }

  /** Lines from `top` to the bottom margin move down n; blank lines come in at `top`. */
  private shiftDown(top: number, n: number): void {
    const bottom = this._scrollBottom;
    n = Math.min(n, bottom - top + 1);
    for (let k = 0; k < n; k++) this._screen.rotateDown(top, bottom).clear(this.eraseBg);
    if (n > 0) {
      this.unlink(top + n);
      this.unlink(bottom + 1);
    }
  }

  /** Lines from `top` to the bottom margin move up n; blank lines come in at the margin. */
  private shiftUp(top: number, n: number): void {
    const bottom = this._scrollBottom;
    n = Math.min(n, bottom - top + 1);
    for (let k = 0; k < n; k++) this._screen.rotateUp(top, bottom).clear(this.eraseBg);
    if (n > 0) {
      this.unlink(top);
      this.unlink(bottom + 1);
    }
  }

  /** IL: n blank lines at the cursor's row, inside the margins. */
  insertLines(n: number): void {
    this.shiftDown(this.curRow, n);
  }

  /** DL: n lines removed at the cursor's row, inside the margins. */
  deleteLines(n: number): void {
    this.shiftUp(this.curRow, n);
  }

  /** Row `row` (when on screen) no longer continues the row above it. */
  unlink(row: number): void {
    if (row >= 0 && row < this._rows) this._screen.line(row).wrapped = false;
  }

  /** A blank line of the screen's width with the erase background. */
  blankLine(): Line {
    const line = this.spare.pop();
    if (!line) return new Line(this._cols, this.eraseBg);
    line.clear(this.eraseBg);
    return line;
  }

  /** Keeps a line that left the screen for good, for reuse. */
  discard(line: Line): void {
    if (line.length === this._cols && this.spare.length < 2 * this._rows) this.spare.push(line);
  }

  setMargins(top: number, bottom: number): void {
    this._scrollTop = top;
    this._scrollBottom = bottom;
  }

  /** Empties the scrollback; costs the lines it held, not its capacity. */
  clearScrollback(): void {
    this.scrollback.clear();
  }

  saveCursor(): void {
    this.savedCursor = this.cursorState();
  }

  /** Back to a saved position (inside a screen that may have shrunk since) and attributes. */
  restoreCursor(saved = this.savedCursor): void {
    if (!saved) return;
    this.curRow = Math.min(saved.row, this._rows - 1);
    this.curCol = Math.min(saved.col, this._cols - 1);
    this.fgWord = saved.fgWord;
    this.bgWord = saved.bgWord;
  }

  private cursorState(): SavedCursor {
    return { row: this.curRow, col: this.curCol, fgWord: this.fgWord, bgWord: this.bgWord };
  }

  enterAltScreen(): void {
    if (this._altScreenActive) return;
    this.altSavedCursor = this.cursorState();
    this.mainScreen = this._screen;
    this._screen = ScreenBuffer.blank(this._cols, this._rows);
    this._altScreenActive = true;
    this.curRow = 0;
    this.curCol = 0;
    this._scrollTop = 0;
    this._scrollBottom = this._rows - 1;
  }

  leaveAltScreen(): void {
    if (!this._altScreenActive || !this.mainScreen) return;
    for (const line of this._screen.toArray()) this.discard(line);
    this._screen = this.mainScreen;
    for (const line of this._screen.toArray()) line.touch();
    this.mainScreen = null;
    this._altScreenActive = false;
    this.restoreCursor(this.altSavedCursor);
    this._scrollTop = 0;
    this._scrollBottom = this._rows - 1;
  }

  resize(cols: number, rows: number): void {
    cols = Math.max(1, Math.floor(cols));
    rows = Math.max(1, Math.floor(rows));
    if (cols === this._cols && rows === this._rows) return;
    this._cols = cols;
    this._rows = rows;
    this.spare = [];
    this._scrollTop = 0;
    this._scrollBottom = rows - 1;
    this._screen = this._screen.resized(cols, rows);
    if (this.mainScreen) this.mainScreen = this.mainScreen.resized(cols, rows);
    this.curRow = Math.min(this.curRow, rows - 1);
    this.curCol = Math.min(this.curCol, cols - 1);
    this._version++;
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
    this._screen = ScreenBuffer.blank(this._cols, this._rows);
    this.mainScreen = null;
    this._altScreenActive = false;
    this.scrollback.clear();
    this.curRow = 0;
    this.curCol = 0;
    this.fgWord = DEFAULT_WORD;
    this.bgWord = DEFAULT_WORD;
    this.savedCursor = null;
    this.altSavedCursor = null;
    this._scrollTop = 0;
    this._scrollBottom = this._rows - 1;
    this.autoWrap = true;
    this.wrapNext = false;
    this.cursorVisible = true;
    this.parser.reset();
    this.cwd = null;
    this._lastChar = -1;
    this.pendingHigh = -1;
    this._version++;
  }

  clear(): void {
    this.clearScrollback();
    this._version++;
  }

  /** Appends plain text lines (nothing interpreted) to the scrollback. */
  loadScrollback(text: string): void {
    const pieces = text.split("\n");
    if (pieces.length > 0 && pieces[pieces.length - 1] === "") pieces.pop();
    // Only the newest `scrollbackLimit` lines can remain.
    const lines = pieces.slice(Math.max(0, pieces.length - this.scrollbackLimit)).map((piece) => {
      const line = new Line(this._cols);
      const n = Math.min(piece.length, this._cols);
      for (let i = 0; i < n; i++) line.chars[i] = piece.charCodeAt(i);
      line.markUsed(n);
      line.touch();
      return line;
    });
    this.scrollback.load(lines);
    this._version++;
  }

  // ---- viewport and queries ----------------------------------------------

  getScreenLines(): Line[] {
    return this._screen.toArray();
  }

  getScrollbackLines(): Line[] {
    return this.scrollback.toArray();
  }

  getScrollbackLength(): number {
    return this.scrollback.length;
  }

  /** The lines the viewport shows, top to bottom (a new array of the model's lines). */
  getViewportLines(): Line[] {
    return this.scrollback.viewport(this._screen);
  }

  scrollViewport(delta: number): number {
    const moved = this.scrollback.scroll(delta);
    if (moved !== 0) this._version++;
    return moved;
  }

  resetViewport(): void {
    if (this.scrollback.toBottom()) this._version++;
  }

  /** One flag per screen row: the row continues the row above after an automatic wrap. */
  getWrappedRows(): boolean[] {
    return this._screen.toArray().map((line) => line.wrapped);
  }

  /** A wheel report; column and row are 1-based. */
  encodeMouseReport(button: number, column: number, row: number): string {
    return mouseReport(this.mouseSgr, button, column, row);
  }
}

/** A terminal as a view holds it: its screen to read, its commands to give. */
export function createTerminal(
  cols?: number,
  rows?: number,
  scrollbackLimit?: number,
  client?: TerminalClient,
): TerminalModel {
  return new TerminalEmulator(cols, rows, scrollbackLimit, client);
}

const REPLACEMENT = 0xfffd;

const pairText = (code: number, low: number) =>
  low === 0 ? String.fromCharCode(code) : String.fromCharCode(code, low);

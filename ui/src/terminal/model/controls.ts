import { C0 } from "../parser/c0";
import type { Params } from "../parser/parser";
import type { ScreenOps } from "./screen";
import { applySgr } from "./sgr";
import { charWidth } from "./width";

// Control functions, one table row each. A sequence is looked up by its prefix
// marker, intermediates and final; anything not in the table (private markers
// other than those listed, any intermediates) is ignored.

type T = ScreenOps;
type CsiHandler = (t: T, p: Params) => void;
type EscHandler = (t: T) => void;

const csiPlain: (CsiHandler | undefined)[] = [];
const csiOther = new Map<string, CsiHandler>();
const escTable = new Map<string, EscHandler>();

function csi(key: string, handler: CsiHandler): void {
  if (key.length === 1) csiPlain[key.charCodeAt(0)] = handler;
  else csiOther.set(key, handler);
}

function esc(key: string, handler: EscHandler): void {
  escTable.set(key, handler);
}

const clamp = (v: number, lo: number, hi: number) => (v < lo ? lo : v > hi ? hi : v);
/** The count: first parameter, 0 or missing read as 1. */
const count = (p: Params) => p.getOr(0, 1);

// ---- C0 --------------------------------------------------------------------

export function execute(t: T, code: number): void {
  switch (code) {
    case C0.BS: // back space; a pending wrap at column 0 stays
      if (t.curCol > 0) {
        t.curCol--;
        t.wrapNext = false;
      }
      break;
    case C0.HT: // next fixed tab stop (every 8 columns)
      // On the last column with a wrap pending the tab goes nowhere and the
      // wrap stays, so the row's last character is not overwritten next. A
      // wrap left pending when the grid widened is off the last column: the
      // tab moves on from there and the wrap is dropped.
      if (t.wrapNext && t.curCol >= t.cols - 1) break;
      t.curCol = Math.min(((t.curCol >> 3) + 1) * 8, t.cols - 1);
      t.wrapNext = false;
      break;
    case C0.LF:
    case C0.VT:
    case C0.FF:
      t.lineFeed();
      break;
    case C0.CR:
      t.curCol = 0;
      t.wrapNext = false;
      break;
    // BEL, SO, SI, CAN, SUB and the rest: no effect.
  }
}

// ---- ESC -------------------------------------------------------------------

esc("7", (t) => t.saveCursor()); // DECSC
esc("8", (t) => t.restoreCursor()); // DECRC
esc("D", (t) => t.lineFeed()); // IND
esc("M", RI);
esc("c", (t) => t.resetByProgram()); // RIS

/** Reverse index: scroll down at the top margin, else move up. */
function RI(t: T): void {
  if (t.curRow === t.scrollTop) t.scrollDown(1);
  else if (t.curRow > 0) t.curRow--;
}

export function dispatchEsc(t: T, final: number, intermediates: string): void {
  escTable.get(intermediates + String.fromCharCode(final))?.(t);
}

// ---- CSI: cursor -----------------------------------------------------------

/** Cursor up: stops at the top margin, or at the top edge when above it already. */
function CUU(t: T, p: Params): void {
  const stop = t.curRow >= t.scrollTop ? t.scrollTop : 0;
  t.curRow = Math.max(t.curRow - count(p), stop);
  t.wrapNext = false;
}

/** Cursor down: stops at the bottom margin, or at the bottom edge when below it already. */
function CUD(t: T, p: Params): void {
  const stop = t.curRow <= t.scrollBottom ? t.scrollBottom : t.rows - 1;
  t.curRow = Math.min(t.curRow + count(p), stop);
  t.wrapNext = false;
}

/** Cursor forward. */
function CUF(t: T, p: Params): void {
  t.curCol = Math.min(t.curCol + count(p), t.cols - 1);
  t.wrapNext = false;
}

/** Cursor backward. */
function CUB(t: T, p: Params): void {
  t.curCol = Math.max(t.curCol - count(p), 0);
  t.wrapNext = false;
}

/** Cursor next line. */
function CNL(t: T, p: Params): void {
  CUD(t, p);
  t.curCol = 0;
}

/** Cursor previous line. */
function CPL(t: T, p: Params): void {
  CUU(t, p);
  t.curCol = 0;
}

/** Cursor horizontal absolute (also HPA). */
function CHA(t: T, p: Params): void {
  t.curCol = clamp(p.getOr(0, 1) - 1, 0, t.cols - 1);
  t.wrapNext = false;
}

/** Cursor position on the whole screen (also HVP). */
function CUP(t: T, p: Params): void {
  t.curRow = clamp(p.getOr(0, 1) - 1, 0, t.rows - 1);
  t.curCol = clamp(p.getOr(1, 1) - 1, 0, t.cols - 1);
  t.wrapNext = false;
}

/** Vertical position absolute. */
function VPA(t: T, p: Params): void {
  t.curRow = clamp(p.getOr(0, 1) - 1, 0, t.rows - 1);
  t.wrapNext = false;
}

csi("A", CUU);
csi("B", CUD);
csi("C", CUF);
csi("D", CUB);
csi("E", CNL);
csi("F", CPL);
csi("G", CHA);
csi("`", CHA);
csi("H", CUP);
csi("f", CUP);
csi("d", VPA);
csi("s", (t) => t.saveCursor()); // SCOSC
csi("?s", (t) => t.saveCursor());
csi("u", (t) => t.restoreCursor()); // SCORC

// ---- CSI: erase, insert, delete --------------------------------------------

/** Erase in display. A row erased whole no longer continues the row above. */
function ED(t: T, p: Params): void {
  const bg = t.eraseBg;
  const eraseRows = (from: number, to: number) => {
    for (let r = from; r < to; r++) {
      const line = t.line(r);
      line.erase(0, t.cols, bg);
      line.wrapped = false;
    }
  };
  switch (p.get(0)) {
    case 0:
      t.line(t.curRow).erase(t.curCol, t.cols, bg);
      eraseRows(t.curRow + 1, t.rows);
      break;
    case 1:
      eraseRows(0, t.curRow);
      t.line(t.curRow).erase(0, t.curCol + 1, bg);
      break;
    case 2:
      eraseRows(0, t.rows);
      break;
    case 3:
      eraseRows(0, t.rows);
      t.clearScrollback();
      break;
  }
}

/** Erase in line. A row erased whole no longer continues the row above. */
function EL(t: T, p: Params): void {
  const line = t.line(t.curRow);
  let from = 0;
  let to = t.cols;
  switch (p.get(0)) {
    case 0:
      from = t.curCol;
      break;
    case 1:
      to = t.curCol + 1;
      break;
    case 2:
      break;
    default:
      return;
  }
  line.erase(from, to, t.eraseBg);
  if (from === 0 && to >= t.cols) line.wrapped = false;
}

const insideMargins = (t: T) => t.curRow >= t.scrollTop && t.curRow <= t.scrollBottom;

/** Insert lines at the cursor, inside the margins. */
function IL(t: T, p: Params): void {
  if (insideMargins(t)) t.insertLines(count(p));
}

/** Delete lines at the cursor, inside the margins. */
function DL(t: T, p: Params): void {
  if (insideMargins(t)) t.deleteLines(count(p));
}

/** Delete characters. */
function DCH(t: T, p: Params): void {
  t.line(t.curRow).deleteCells(t.curCol, count(p), t.eraseBg);
}

/** Insert blank characters. */
function ICH(t: T, p: Params): void {
  t.line(t.curRow).insertCells(t.curCol, count(p), t.eraseBg);
}

/** Erase characters. */
function ECH(t: T, p: Params): void {
  t.line(t.curRow).erase(t.curCol, t.curCol + count(p), t.eraseBg);
}

csi("J", ED);
csi("K", EL);
csi("L", IL);
csi("M", DL);
csi("P", DCH);
csi("@", ICH);
csi("X", ECH);

// ---- CSI: scrolling and repeat -----------------------------------------------

csi("S", (t, p) => t.scrollUp(count(p))); // SU
csi("T", (t, p) => t.scrollDown(count(p))); // SD
csi("b", REP);
csi("r", DECSTBM);

/** Repeat the last graphic character. */
function REP(t: T, p: Params): void {
  const code = t.lastChar < 0 ? C0.SP : t.lastChar;
  const ch = String.fromCodePoint(code);
  let n = repeatsThatMatter(t, code, count(p));
  const chunk = ch.repeat(Math.min(n, 4096));
  while (n > 0) {
    const k = Math.min(n, 4096);
    t.print(chunk, 0, k * ch.length);
    n -= k;
  }
}

// Printing the same character over and over settles into a cycle of one row
// once the screen holds nothing else, so a huge count is cut to the screen's
// cells (and a row more for the cursor's own) at the same place in that
// cycle: what can be seen ends the same, and a count costs at most a screen.
// Only the scrollback holds fewer of the repeated rows.
function repeatsThatMatter(t: T, code: number, n: number): number {
  if (!t.autoWrap) return Math.min(n, t.cols + 1);
  const perRow = charWidth(code) === 2 ? Math.max(1, t.cols >> 1) : t.cols;
  const settled = perRow * (t.rows + 2);
  return n <= settled ? n : settled + ((n - settled) % perRow);
}

/** Set the scroll region; a region not at least two rows tall is ignored. */
function DECSTBM(t: T, p: Params): void {
  const top = Math.max(p.getOr(0, 1) - 1, 0);
  const bottom = Math.min(p.getOr(1, t.rows) - 1, t.rows - 1);
  if (top >= bottom) return;
  t.setMargins(top, bottom);
  t.curRow = 0;
  t.curCol = 0;
  t.wrapNext = false;
}

// ---- CSI: rendition and modes ----------------------------------------------

csi("m", (t, p) => applySgr(t, p)); // SGR
csi("?h", (t, p) => setModes(t, p, true)); // DECSET
csi("?l", (t, p) => setModes(t, p, false)); // DECRST

function setModes(t: T, p: Params, on: boolean): void {
  for (let i = 0; i < p.length; i++) {
    const mode = p.values[i];
    switch (mode) {
      case 7: // DECAWM
        t.autoWrap = on;
        break;
      case 25: // DECTCEM
        t.cursorVisible = on;
        break;
      case 1000: // mouse tracking: normal, button-event, any-event
      case 1002:
      case 1003:
        t.mouseTracking = on ? mode : 0;
        break;
      case 1006: // SGR mouse encoding
        t.mouseSgr = on;
        break;
      case 2004: // bracketed paste: pasted text goes between markers
        t.bracketedPaste = on;
        break;
      case 1049: // alternate screen with saved cursor
        if (on) t.enterAltScreen();
        else t.leaveAltScreen();
        break;
    }
  }
}

export function dispatchCsi(
  t: T,
  params: Params,
  final: number,
  prefix: number,
  intermediates: string,
): void {
  if (prefix === 0 && intermediates === "") {
    csiPlain[final]?.(t, params);
    return;
  }
  const key = (prefix ? String.fromCharCode(prefix) : "") + intermediates;
  csiOther.get(key + String.fromCharCode(final))?.(t, params);
}

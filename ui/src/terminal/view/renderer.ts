import { BLANK, CONTINUATION, inExtra, isRightHalf, PAD, type LineView } from "../model/line";
import { cellGlyphEnd, cellGlyphRun } from "./boxdraw";
import { runCss } from "./palette";
import { runStyles } from "./run-styles";

export const CELL_HEIGHT = 16;
const ROW_CSS = `height:${CELL_HEIGHT}px;line-height:${CELL_HEIGHT}px;white-space:pre;`;

/**
 * Draws viewport lines as rows of styled runs inside the text layer. A row is
 * rebuilt only when it shows another line object or its line's stamp moved.
 * Text goes into text nodes only, so output can never become markup.
 */
export class RowRenderer {
  private rows: HTMLDivElement[] = [];
  private drawn: (LineView | null)[] = [];
  private stamps: number[] = [];
  private cellWidth = 0;

  constructor(private readonly layer: HTMLElement) {}

  /** The lines the rows show now, top to bottom (null where none is drawn yet). */
  get lines(): readonly (LineView | null)[] {
    return this.drawn;
  }

  /** Takes the rows out of the layer. */
  dispose(): void {
    for (const row of this.rows) row.remove();
    this.rows = [];
    this.drawn = [];
    this.stamps = [];
  }

  /** Draws the lines; returns how many rows were rebuilt. */
  render(lines: readonly LineView[], cellWidth: number): number {
    if (cellWidth !== this.cellWidth) {
      this.cellWidth = cellWidth;
      this.drawn.fill(null); // wide cells depend on the width
    }
    const doc = this.layer.ownerDocument;
    while (this.rows.length < lines.length) {
      const row = doc.createElement("div");
      row.style.cssText = ROW_CSS;
      this.layer.appendChild(row);
      this.rows.push(row);
      this.drawn.push(null);
      this.stamps.push(0);
    }
    while (this.rows.length > lines.length) {
      this.rows.pop()!.remove();
      this.drawn.pop();
      this.stamps.pop();
    }
    this.followScroll(lines);
    let rebuilt = 0;
    for (let i = 0; i < lines.length; i++) {
      const line = lines[i];
      if (this.drawn[i] === line && this.stamps[i] === line.stamp) continue;
      this.drawRow(this.rows[i], line, doc);
      this.drawn[i] = line;
      this.stamps[i] = line.stamp;
      rebuilt++;
    }
    return rebuilt;
  }

  // Output that scrolled the screen by k lines: the rows still showing lines
  // move up with them (DOM moves, no rebuild) and only the k rows at the
  // bottom are drawn anew.
  private followScroll(lines: readonly LineView[]): void {
    const n = lines.length;
    if (n < 2 || this.drawn[0] === lines[0]) return;
    const k = this.drawn.indexOf(lines[0], 1);
    if (k < 1 || (k + 1 < n && this.drawn[k + 1] !== lines[1])) return;
    const moved = this.rows.splice(0, k);
    for (const row of moved) this.layer.appendChild(row);
    this.rows.push(...moved);
    this.drawn.splice(0, k);
    this.stamps.splice(0, k);
    for (let i = 0; i < k; i++) {
      this.drawn.push(null);
      this.stamps.push(0);
    }
  }

  private drawRow(row: HTMLDivElement, line: LineView, doc: Document): void {
    const { chars, fg, bg } = line;
    const nodes: Node[] = [];
    let start = -1;
    let end = 0;
    let holes = false; // a lone continuation cell inside the run
    let runFg = 0;
    let runBg = 0;
    const flush = () => {
      if (start < 0) return;
      const text = holes ? textSkippingHoles(chars, start, end) : unitsText(chars, start, end);
      nodes.push(this.run(doc, text, runFg, runBg, 0));
      start = -1;
    };
    for (let c = 0; c < chars.length; c++) {
      const ch = chars[c];
      if (isRightHalf(ch)) {
        if (start >= 0) holes = true;
        continue;
      }
      const f = fg[c];
      const b = bg[c];
      // A wide cell, or one holding more than a unit, is held to its cells.
      const wide = c + 1 < chars.length && isRightHalf(chars[c + 1]);
      const joined = inExtra(ch) ? line.cellText(c) : undefined;
      if (wide || joined !== undefined) {
        flush();
        const text = joined ?? String.fromCharCode(ch);
        const end = clusterEnd(line, c + (wide ? 2 : 1), text);
        if (end === c + (wide ? 2 : 1)) nodes.push(this.run(doc, text, f, b, wide ? 2 : 1));
        else nodes.push(this.run(doc, clusterText(line, c, end), f, b, end - c));
        c = end - 1;
        continue;
      }
      let glyphsEnd = cellGlyphEnd(chars, fg, bg, c);
      // Such a run of one-cell glyphs stops before a cell of the kind above.
      for (let k = c + 1; k < glyphsEnd; k++)
        if (inExtra(chars[k]) || (k + 1 < chars.length && isRightHalf(chars[k + 1]))) glyphsEnd = k;
      if (glyphsEnd > c) {
        flush();
        nodes.push(this.glyphs(doc, chars, c, glyphsEnd, f, b));
        c = glyphsEnd - 1;
        continue;
      }
      if (start >= 0 && f === runFg && b === runBg) {
        end = c + 1;
        continue;
      }
      flush();
      start = c;
      end = c + 1;
      holes = false;
      runFg = f;
      runBg = b;
    }
    flush();
    row.replaceChildren(...nodes);
  }

  // Lines, blocks and symbols held to their cells (boxdraw.ts).
  private glyphs(
    doc: Document,
    chars: Uint16Array,
    start: number,
    end: number,
    f: number,
    b: number,
  ): Node {
    const span = cellGlyphRun(doc, chars, start, end, this.cellWidth, CELL_HEIGHT);
    const cls = runStyles(doc).classFor(f, b);
    if (cls) span.className = cls;
    else if (cls === null) span.style.cssText += runCss(f, b);
    return span;
  }

  /** A run of text; `cells` above 0 holds it to that many cells. */
  private run(doc: Document, text: string, f: number, b: number, cells: number): Node {
    const cls = runStyles(doc).classFor(f, b);
    if (cells === 0 && cls === "") return doc.createTextNode(text);
    const span = doc.createElement("span");
    if (cls) span.className = cls;
    else if (cls === null) span.style.cssText = runCss(f, b);
    if (cells > 0) {
      span.style.display = "inline-block";
      span.style.width = `${cells * this.cellWidth}px`;
    }
    span.textContent = text;
    return span;
  }
}

// Blanks are drawn as no-break spaces: the same advance in a monospace font,
// but WebKit lays out a row of preserved ordinary spaces several times slower.
// Selections turn them back into spaces (see TerminalView).
export const NBSP = 0xa0;
let scratch = new Uint16Array(512);

function unitsText(chars: Uint16Array, start: number, end: number): string {
  const n = end - start;
  if (scratch.length < n) scratch = new Uint16Array(n * 2);
  for (let i = 0; i < n; i++) {
    const c = chars[start + i];
    scratch[i] = c <= BLANK ? NBSP : c; // blanks and the pads of wraps
  }
  let s = "";
  for (let i = 0; i < n; i += 8192) {
    const part = scratch.subarray(i, Math.min(n, i + 8192));
    s += String.fromCharCode.apply(null, part as unknown as number[]);
  }
  return s;
}

function textSkippingHoles(chars: Uint16Array, start: number, end: number): string {
  let s = "";
  for (let i = start; i < end; i++) {
    const c = chars[i];
    if (c !== CONTINUATION) s += String.fromCharCode(c <= BLANK ? NBSP : c);
  }
  return s;
}

const ZWJ = 0x200d;
const isModifier = (t: string) =>
  t.charCodeAt(0) === 0xd83c && t.charCodeAt(1) >= 0xdffb && t.charCodeAt(1) <= 0xdfff;
const isRegional = (t: string) =>
  t.length === 2 &&
  t.charCodeAt(0) === 0xd83c &&
  t.charCodeAt(1) >= 0xdde6 &&
  t.charCodeAt(1) <= 0xddff;

/**
 * Where an emoji sequence that begins before `next` ends: the cells after it
 * that a skin tone, a ZWJ or a second regional indicator (a flag) joins to
 * it. The model gives each part its own cells (as the programs count them);
 * the font draws the sequence as one glyph, so it is drawn as one run over
 * all of them.
 */
function clusterEnd(line: LineView, next: number, first: string): number {
  const chars = line.chars;
  let last = first;
  let regional = isRegional(first) ? 1 : 0;
  while (next < chars.length) {
    const code = chars[next];
    // Only a cell of more than a unit can hold a modifier or an indicator.
    if (last.charCodeAt(last.length - 1) !== ZWJ && !inExtra(code)) break;
    if (isRightHalf(code) || code === BLANK || code === PAD) break;
    const text = line.cellText(next);
    const joins =
      last.charCodeAt(last.length - 1) === ZWJ ||
      isModifier(text) ||
      (regional === 1 && isRegional(text));
    if (!joins) break;
    regional = isRegional(text) ? regional + 1 : 0;
    last = text;
    next += next + 1 < chars.length && isRightHalf(chars[next + 1]) ? 2 : 1;
  }
  return next;
}

function clusterText(line: LineView, from: number, to: number): string {
  let s = "";
  for (let c = from; c < to; c++) s += line.cellText(c);
  return s;
}

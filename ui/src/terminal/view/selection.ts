import { BLANK, CONTINUATION, type Line } from "../model/line";

// The selection's text is read from the cells it covers, not from the page:
// drawn blanks are no-break spaces (see renderer.ts), so the page's own text
// could not tell them from real no-break spaces in the output.

interface Point {
  row: number;
  /** Index of the drawn text unit within the row. */
  unit: number;
}

/** Text units drawn before (node, offset) inside a row (a range's text is the DOM's own). */
function unitsBefore(row: Element, node: Node, offset: number): number {
  const range = row.ownerDocument.createRange();
  range.setStart(row, 0);
  range.setEnd(node, offset);
  return range.toString().length;
}

function pointIn(layer: HTMLElement, node: Node, offset: number): Point {
  const rows = layer.children;
  if (node === layer) {
    return offset >= rows.length ? { row: rows.length, unit: 0 } : { row: offset, unit: 0 };
  }
  let row: Node | null = node;
  while (row && row.parentNode !== layer) row = row.parentNode;
  const index = Array.prototype.indexOf.call(rows, row);
  return { row: index, unit: unitsBefore(row as Element, node, offset) };
}

/** The column of a row's unit-th drawn cell (continuation cells draw nothing). */
function columnOf(line: Line, unit: number): number {
  const chars = line.chars;
  for (let c = 0; c < chars.length; c++) {
    if (chars[c] === CONTINUATION) continue;
    if (unit-- === 0) return c;
  }
  return chars.length;
}

function cellsText(line: Line, from: number, to: number): string {
  const chars = line.chars;
  let end = Math.min(to, chars.length);
  while (end > from && chars[end - 1] === BLANK) end--; // trailing blanks are not text
  let s = "";
  for (let c = from; c < end; c++)
    if (chars[c] !== CONTINUATION) s += String.fromCharCode(chars[c]);
  return s;
}

/**
 * The text of the page's selection where it covers the drawn rows, one line a
 * row; null when it does not reach the rows at all.
 */
export function selectionText(
  selection: Selection | null,
  layer: HTMLElement,
  lines: readonly (Line | null)[],
): string | null {
  if (!selection || selection.rangeCount === 0 || selection.isCollapsed) return null;
  const range = selection.getRangeAt(0);
  if (!range.intersectsNode(layer) || lines.length === 0) return null;
  const inner = layer.ownerDocument.createRange();
  inner.selectNodeContents(layer);
  const clamp = (node: Node, offset: number): Point => {
    const where = inner.comparePoint(node, offset);
    if (where < 0) return { row: 0, unit: 0 };
    if (where > 0) return { row: lines.length, unit: 0 };
    return pointIn(layer, node, offset);
  };
  const start = clamp(range.startContainer, range.startOffset);
  const end = clamp(range.endContainer, range.endOffset);
  const out: string[] = [];
  for (let r = start.row; r <= end.row && r < lines.length; r++) {
    const line = lines[r];
    if (!line) continue;
    const from = r === start.row ? columnOf(line, start.unit) : 0;
    const to = r === end.row ? columnOf(line, end.unit) : line.length;
    if (r === end.row && to === 0 && r > start.row) break; // ends at the start of a row
    out.push(cellsText(line, from, to));
  }
  return out.join("\n");
}

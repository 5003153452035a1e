import { copyText, type CellPoint } from "../model/copy";
import { inExtra, isRightHalf, type LineView } from "../model/line";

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

/** The column of the cell that draws a row's unit-th text unit (continuation cells draw nothing). */
function columnOf(line: LineView, unit: number): number {
  const chars = line.chars;
  for (let c = 0; c < chars.length; c++) {
    if (isRightHalf(chars[c])) continue;
    const units = inExtra(chars[c]) ? line.cellText(c).length : 1;
    if (unit < units) return c;
    unit -= units;
  }
  return chars.length;
}

/**
 * The text of the page's selection where it covers the drawn rows (wrapped
 * rows joined, see copyText); null when it does not reach the rows at all.
 */
export function selectionText(
  selection: Selection | null,
  layer: HTMLElement,
  lines: readonly (LineView | null)[],
): string | null {
  if (!selection || selection.rangeCount === 0 || selection.isCollapsed) return null;
  const range = selection.getRangeAt(0);
  if (!range.intersectsNode(layer) || lines.length === 0) return null;
  const inner = layer.ownerDocument.createRange();
  inner.selectNodeContents(layer);
  const clamp = (node: Node, offset: number): CellPoint => {
    const where = inner.comparePoint(node, offset);
    const point =
      where < 0
        ? { row: 0, unit: 0 }
        : where > 0
          ? { row: lines.length, unit: 0 }
          : pointIn(layer, node, offset);
    const line = lines[point.row];
    return { row: point.row, col: line ? columnOf(line, point.unit) : 0 };
  };
  return copyText(
    lines,
    clamp(range.startContainer, range.startOffset),
    clamp(range.endContainer, range.endOffset),
  );
}

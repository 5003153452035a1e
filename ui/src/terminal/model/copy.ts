import { BLANK, isRightHalf, PAD, type LineView } from "./line";

/** A cell position: row index into a list of lines, 0-based column. */
export interface CellPoint {
  row: number;
  col: number;
}

/** Text of cells [from, to); trailing blanks are no text unless `keepBlanks`. */
function lineText(line: LineView, from: number, to: number, keepBlanks: boolean): string {
  const chars = line.chars;
  let end = Math.min(to, chars.length);
  if (!keepBlanks) while (end > from && (chars[end - 1] === BLANK || chars[end - 1] === PAD)) end--;
  let s = "";
  for (let c = from; c < end; c++)
    if (!isRightHalf(chars[c]) && chars[c] !== PAD) s += line.cellText(c);
  return s;
}

/**
 * The text of the cells from `start` up to `end` (exclusive; a row past the
 * last takes the rows to their end), one line a row. A row that an automatic
 * wrap continued joins the next without a line break and keeps its blanks,
 * so a wrapped command or address copies whole; other rows lose their
 * trailing blanks. Missing lines (null) are left out.
 */
export function copyText(
  lines: readonly (LineView | null)[],
  start: CellPoint,
  end: CellPoint,
): string {
  let out = "";
  let separator = "";
  for (let r = start.row; r <= end.row && r < lines.length; r++) {
    const line = lines[r];
    if (!line) continue;
    const from = r === start.row ? start.col : 0;
    const last = r === end.row;
    const to = last ? end.col : line.length;
    if (last && to === 0 && r > start.row) break; // ends at the start of a row
    const joined = !last && lines[r + 1]?.wrapped === true;
    out += separator + lineText(line, from, to, joined);
    separator = joined ? "" : "\n";
  }
  return out;
}

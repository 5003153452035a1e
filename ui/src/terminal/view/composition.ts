import { isWide } from "../model/width";

export interface CompositionSegment {
  row: number;
  col: number;
  chars: { ch: string; wide: boolean }[];
}

/** Lays composed text out from the cursor, wrapping at the last column. */
export function layoutComposition(
  text: string,
  row: number,
  col: number,
  cols: number,
): { segments: CompositionSegment[]; caret: { row: number; col: number } } {
  if (!text) return { segments: [], caret: { row, col } };
  const segments: CompositionSegment[] = [{ row, col, chars: [] }];
  for (const ch of text) {
    const wide = isWide(ch);
    const width = wide ? 2 : 1;
    if (col + width > cols) {
      row++;
      col = 0;
      segments.push({ row, col, chars: [] });
    }
    segments[segments.length - 1].chars.push({ ch, wide });
    col += width;
  }
  return { segments: segments.filter((s) => s.chars.length > 0), caret: { row, col } };
}

import type { Params } from "../parser/parser";
import {
  BOLD,
  DEFAULT_WORD,
  DIM,
  INVERSE,
  ITALIC,
  STRIKE,
  UNDERLINE,
  indexColor,
  rgbColor,
  withColor,
} from "./attrs";

export interface SgrTarget {
  fgWord: number;
  bgWord: number;
}

const FLAG_ON: Record<number, number> = {
  1: BOLD,
  2: DIM,
  3: ITALIC,
  4: UNDERLINE,
  7: INVERSE,
  9: STRIKE,
};
const FLAG_OFF: Record<number, number> = {
  22: BOLD | DIM,
  23: ITALIC,
  24: UNDERLINE,
  27: INVERSE,
  29: STRIKE,
};

/** Select graphic rendition: applies the parameters left to right. */
export function applySgr(t: SgrTarget, p: Params): void {
  let fg = t.fgWord;
  let bg = t.bgWord;
  const n = p.length;
  if (n === 0) {
    t.fgWord = DEFAULT_WORD;
    t.bgWord = DEFAULT_WORD;
    return;
  }
  const v = p.values;
  for (let i = 0; i < n; i++) {
    const code = v[i];
    if (code === 0) {
      fg = DEFAULT_WORD;
      bg = DEFAULT_WORD;
    } else if (code >= 30 && code <= 37) fg = withColor(fg, indexColor(code - 30));
    else if (code >= 40 && code <= 47) bg = indexColor(code - 40);
    else if (code >= 90 && code <= 97) fg = withColor(fg, indexColor(code - 90 + 8));
    else if (code >= 100 && code <= 107) bg = indexColor(code - 100 + 8);
    else if (code === 39) fg = withColor(fg, DEFAULT_WORD);
    else if (code === 49) bg = DEFAULT_WORD;
    else if (code === 38 || code === 48) {
      // ;5;index or ;2;r;g;b; otherwise only the 38/48 is used.
      const kind = i + 1 < n ? v[i + 1] : 0;
      let color = -1;
      if (kind === 5 && i + 2 < n) {
        color = indexColor(v[i + 2]);
        i += 2;
      } else if (kind === 2 && i + 4 < n) {
        color = rgbColor(v[i + 2], v[i + 3], v[i + 4]);
        i += 4;
      }
      if (color >= 0) {
        if (code === 38) fg = withColor(fg, color);
        else bg = color;
      }
    } else if (FLAG_ON[code]) fg = (fg | FLAG_ON[code]) >>> 0;
    else if (FLAG_OFF[code]) fg = (fg & ~FLAG_OFF[code]) >>> 0;
  }
  t.fgWord = fg >>> 0;
  t.bgWord = bg;
}

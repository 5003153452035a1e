// Cell attributes. The model stores them packed into two 32-bit words per cell
// (foreground word, background word), so equal attributes compare as two
// integers and a line costs two Uint32Arrays instead of one object per cell.
// `CellAttrs` is the readable form, decoded on demand.

export interface CellAttrs {
  fg: number;
  bg: number;
  bold: boolean;
  dim: boolean;
  italic: boolean;
  underline: boolean;
  inverse: boolean;
  strikethrough: boolean;
  fgRgb?: string;
  bgRgb?: string;
}

// Word layout: bits 0-23 colour value, bits 24-25 colour mode, bits 26-31 flags
// (flags only in the foreground word).
export const COLOR_MASK = 0xffffff;
const MODE_SHIFT = 24;
const MODE_MASK = 3 << MODE_SHIFT;
export const MODE_DEFAULT = 0;
export const MODE_INDEX = 1 << MODE_SHIFT;
export const MODE_RGB = 2 << MODE_SHIFT;

export const BOLD = 1 << 26;
export const DIM = 1 << 27;
export const ITALIC = 1 << 28;
export const UNDERLINE = 1 << 29;
export const INVERSE = 1 << 30;
export const STRIKE = 1 << 31;
export const FLAG_MASK = (BOLD | DIM | ITALIC | UNDERLINE | INVERSE | STRIKE) >>> 0;

/** The default attributes: default colours, no flags. */
export const DEFAULT_WORD = 0;

/** The packed colour of an index (-1 is the default colour). */
export function indexColor(index: number): number {
  return index < 0 ? MODE_DEFAULT : (MODE_INDEX | Math.min(index, COLOR_MASK)) >>> 0;
}

export function rgbColor(r: number, g: number, b: number): number {
  return (MODE_RGB | ((r & 0xff) << 16) | ((g & 0xff) << 8) | (b & 0xff)) >>> 0;
}

/** Replaces the colour part of a word, keeping its flags. */
export function withColor(word: number, color: number): number {
  return ((word & FLAG_MASK) | color) >>> 0;
}

export function hex(value: number): string {
  return "#" + (value & COLOR_MASK).toString(16).padStart(6, "0");
}

function decodeSide(word: number): { index: number; rgb?: string } {
  const mode = word & MODE_MASK;
  if (mode === MODE_RGB) return { index: -1, rgb: hex(word) };
  if (mode === MODE_INDEX) return { index: word & COLOR_MASK };
  return { index: -1 };
}

/** The readable attributes of a cell's two words. */
export function decodeAttrs(fgWord: number, bgWord: number): CellAttrs {
  const fg = decodeSide(fgWord);
  const bg = decodeSide(bgWord);
  const attrs: CellAttrs = {
    fg: fg.index,
    bg: bg.index,
    bold: (fgWord & BOLD) !== 0,
    dim: (fgWord & DIM) !== 0,
    italic: (fgWord & ITALIC) !== 0,
    underline: (fgWord & UNDERLINE) !== 0,
    inverse: (fgWord & INVERSE) !== 0,
    strikethrough: (fgWord & STRIKE) !== 0,
  };
  if (fg.rgb) attrs.fgRgb = fg.rgb;
  if (bg.rgb) attrs.bgRgb = bg.rgb;
  return attrs;
}

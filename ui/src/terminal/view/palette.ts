import { decodeAttrs, type CellAttrs } from "../model/attrs";

export const DEFAULT_FG = "#d4d4d4";
export const DEFAULT_BG = "#0a0a0a";

const BASE16 = [
  "#000000",
  "#cd3131",
  "#0dbc79",
  "#e5e510",
  "#2472c8",
  "#bc3fbc",
  "#11a8cd",
  "#e5e5e5",
  "#666666",
  "#f14c4c",
  "#23d18b",
  "#f5f543",
  "#3b8eea",
  "#d670d6",
  "#29b8db",
  "#e5e5e5",
];

const hex2 = (v: number) => v.toString(16).padStart(2, "0");
const CUBE_LEVELS = [0, 95, 135, 175, 215, 255];

/** The 256-colour table: 16 base colours, the 6 x 6 x 6 cube, 24 greys. */
export const palette256: readonly string[] = (() => {
  const out = [...BASE16];
  for (let r = 0; r < 6; r++)
    for (let g = 0; g < 6; g++)
      for (let b = 0; b < 6; b++)
        out.push("#" + hex2(CUBE_LEVELS[r]) + hex2(CUBE_LEVELS[g]) + hex2(CUBE_LEVELS[b]));
  for (let k = 0; k < 24; k++) out.push("#" + hex2(8 + 10 * k).repeat(3));
  return out;
})();

export interface RunStyle {
  color?: string;
  background?: string;
  fontWeight?: "bold";
  opacity?: number;
  fontStyle?: "italic";
  textDecoration?: string;
}

function resolve(index: number, rgb: string | undefined, dflt: string): string | undefined {
  if (rgb) return rgb;
  if (index >= 0) return palette256[index]; // no entry above 255: no colour
  return dflt;
}

/** The style of a run from its first cell's attributes. */
export function cellStyle(a: CellAttrs): RunStyle {
  let fg = resolve(a.fg, a.fgRgb, DEFAULT_FG);
  let bg = resolve(a.bg, a.bgRgb, DEFAULT_BG);
  if (a.inverse) [fg, bg] = [bg, fg];
  const style: RunStyle = {};
  if (fg) style.color = fg;
  if (bg && bg !== DEFAULT_BG) style.background = bg;
  if (a.bold) style.fontWeight = "bold";
  if (a.dim) style.opacity = 0.6;
  if (a.italic) style.fontStyle = "italic";
  const deco = [a.underline && "underline", a.strikethrough && "line-through"].filter(Boolean);
  if (deco.length) style.textDecoration = deco.join(" ");
  return style;
}

function cssText(s: RunStyle): string {
  let css = "";
  // The text layer already draws in the default foreground.
  if (s.color && s.color !== DEFAULT_FG) css += `color:${s.color};`;
  if (s.background) css += `background:${s.background};`;
  if (s.fontWeight) css += "font-weight:bold;";
  if (s.opacity !== undefined) css += `opacity:${s.opacity};`;
  if (s.fontStyle) css += "font-style:italic;";
  if (s.textDecoration) css += `text-decoration:${s.textDecoration};`;
  return css;
}

// Runs with the same packed attributes share one style string.
const cssCache = new Map<string, string>();

/** Inline CSS for a run with the given packed attribute words. */
export function runCss(fgWord: number, bgWord: number): string {
  const key = fgWord + ":" + bgWord;
  let css = cssCache.get(key);
  if (css === undefined) {
    if (cssCache.size > 4096) cssCache.clear();
    css = cssText(cellStyle(decodeAttrs(fgWord, bgWord)));
    cssCache.set(key, css);
  }
  return css;
}

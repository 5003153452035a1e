import { eastAsianWidth } from "get-east-asian-width";

// Cell widths as the programs on the other side count them (wcwidth): Unicode's
// East Asian Wide and Fullwidth characters (emoji presentation among them) take
// two cells; combining marks, format characters (ZWJ among them), variation
// selectors and conjoining Hangul vowels and finals take none and join the
// cell before them; everything else takes one. The East Asian widths come from
// Unicode's table (get-east-asian-width), the categories from the engine's own
// Unicode data.

/** In the BMP table: a high or a low surrogate, which only a pair resolves. */
export const HIGH_SURROGATE = 3;
export const LOW_SURROGATE = 4;
const UNKNOWN = 0xff;

/** Below this every printable character is one cell wide (the first mark is U+0300). */
export const NARROW_BELOW = 0x300;

const ZERO_WIDTH = /^[\p{Mn}\p{Me}\p{Cf}]$/u;

function computeWidth(cp: number): number {
  if (cp === 0xad) return 1; // soft hyphen: shown, unlike other format characters
  if ((cp >= 0x1160 && cp <= 0x11ff) || (cp >= 0xd7b0 && cp <= 0xd7ff)) return 0;
  if (ZERO_WIDTH.test(String.fromCodePoint(cp))) return 0;
  return eastAsianWidth(cp, { ambiguousAsWide: false });
}

// Filled a block of 256 code points at a time on first use, so loading costs
// nothing and the printing loop pays one array read per unit.
const BLOCK = 256;

/** Width of every BMP unit, or a surrogate marker. */
export const BMP_WIDTH = new Uint8Array(0x10000).fill(UNKNOWN);
BMP_WIDTH.fill(HIGH_SURROGATE, 0xd800, 0xdc00);
BMP_WIDTH.fill(LOW_SURROGATE, 0xdc00, 0xe000);

// Planes 1 to 3 (emoji, symbols, the rarer ideographs), allocated on first use.
const SUPPLEMENT_END = 0x40000;
let supplement: Uint8Array | null = null;

function fill(table: Uint8Array, base: number, index: number): number {
  const start = index - (index % BLOCK);
  for (let i = start; i < start + BLOCK; i++)
    if (table[i] === UNKNOWN) table[i] = computeWidth(base + i);
  return table[index];
}

/** Width in cells of a BMP unit that is not a surrogate (the printing loop's lookup). */
export function bmpWidth(unit: number): number {
  const w = BMP_WIDTH[unit];
  return w !== UNKNOWN ? w : fill(BMP_WIDTH, 0, unit);
}

/** Width in cells of a code point: 0, 1 or 2. */
export function charWidth(cp: number): number {
  if (cp < NARROW_BELOW) return 1;
  if (cp < 0x10000) {
    const w = bmpWidth(cp);
    return w === HIGH_SURROGATE || w === LOW_SURROGATE ? 1 : w;
  }
  if (cp >= SUPPLEMENT_END) return cp > 0x10ffff ? 1 : computeWidth(cp);
  supplement ??= new Uint8Array(SUPPLEMENT_END - 0x10000).fill(UNKNOWN);
  const w = supplement[cp - 0x10000];
  return w !== UNKNOWN ? w : fill(supplement, 0x10000, cp - 0x10000);
}

/** Whether a code point is two cells wide. */
export function isWideCode(cp: number): boolean {
  return charWidth(cp) === 2;
}

/** Whether a text's first code point is two cells wide. */
export function isWide(text: string): boolean {
  return text.length > 0 && isWideCode(text.codePointAt(0)!);
}

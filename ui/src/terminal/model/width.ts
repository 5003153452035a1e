// The one width rule of the terminal: these ranges are two cells wide, every
// other character one (combining marks included).
const WIDE_RANGES = [
  [0x1100, 0x115f],
  [0x2e80, 0x303e],
  [0x3041, 0x33bf],
  [0x3400, 0x4dbf],
  [0x4e00, 0x9fff],
  [0xa000, 0xa4cf],
  [0xac00, 0xd7af],
  [0xf900, 0xfaff],
  [0xfe30, 0xfe6f],
  [0xff01, 0xff60],
  [0xffe0, 0xffe6],
  [0x20000, 0x2fffd],
  [0x30000, 0x3fffd],
];

// One flag per BMP code unit: the printing loop asks for every unit it writes.
const WIDE_BMP = new Uint8Array(0x10000);
for (const [lo, hi] of WIDE_RANGES) if (lo < 0x10000) WIDE_BMP.fill(1, lo, hi + 1);

/** Whether a code point is two cells wide. */
export function isWideCode(cp: number): boolean {
  if (cp < 0x10000) return WIDE_BMP[cp] === 1;
  for (const [lo, hi] of WIDE_RANGES) if (cp >= lo && cp <= hi) return true;
  return false;
}

/** Whether a text's first code point is two cells wide. */
export function isWide(text: string): boolean {
  return text.length > 0 && isWideCode(text.codePointAt(0)!);
}

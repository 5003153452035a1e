/**
 * A mouse report as the program asked for it; column and row are 1-based.
 * SGR (mode 1006): ESC [ < button ; column ; row M. Otherwise the normal
 * encoding, ESC [ M and three characters of value + 32 (clamped to 0 … 255,
 * not cut to a byte: a column past 223 leaves as UTF-8 like other text).
 */
export function mouseReport(sgr: boolean, button: number, column: number, row: number): string {
  if (sgr) return `\x1b[<${button};${column};${row}M`;
  const unit = (v: number) => String.fromCharCode(Math.max(0, Math.min(255, v)) + 32);
  return "\x1b[M" + unit(button) + unit(column) + unit(row);
}

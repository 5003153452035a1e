import { describe, expect, it } from "vitest";
import { cellGlyphEnd, glyphSvg } from "./boxdraw";

type Rect = { x: number; y: number; w: number; h: number };

const rects = (svg: string): Rect[] =>
  [...svg.matchAll(/<rect x="([\d.]+)" y="([\d.]+)" width="([\d.]+)" height="([\d.]+)"/g)].map(
    ([, x, y, w, h]) => ({ x: +x, y: +y, w: +w, h: +h }),
  );

const lit = (parts: Rect[], px: number, py: number) =>
  parts.some((r) => px >= r.x && px < r.x + r.w && py >= r.y && py < r.y + r.h);

describe("box drawing from the cell", () => {
  // Cell sizes of several fonts and font sizes, fractional widths included.
  const sizes = [
    [7.8, 16],
    [9, 18],
    [6.02, 12],
    [12.6, 25],
  ];

  it.each(sizes)("at %s × %s px, lines reach the edges they leave by, at one place", (w, h) => {
    const edges = (code: number) => {
      const parts = rects(glyphSvg(code, 0, w, h));
      return {
        up: parts.some((r) => r.y === 0 && r.h > 0),
        down: parts.some((r) => Math.abs(r.y + r.h - h) < 0.01),
        left: parts.some((r) => r.x === 0),
        right: parts.some((r) => Math.abs(r.x + r.w - w) < 0.01),
        parts,
      };
    };
    const table: [string, string][] = [
      ["─", "lr"],
      ["│", "ud"],
      ["┌", "rd"],
      ["┐", "ld"],
      ["└", "ur"],
      ["┘", "ul"],
      ["├", "udr"],
      ["┤", "udl"],
      ["┬", "lrd"],
      ["┴", "lru"],
      ["┼", "udlr"],
      ["━", "lr"],
      ["┃", "ud"],
    ];
    for (const [ch, arms] of table) {
      const e = edges(ch.charCodeAt(0));
      for (const arm of ["up", "down", "left", "right"] as const)
        expect(e[arm], `${ch} ${arm}`).toBe(arms.includes(arm[0]));
    }
    // Every light line crosses the cell's edges at the same place, so
    // neighbours in rows and columns meet: the vertical stroke's column where
    // it leaves by the top or bottom, the horizontal stroke's row at the sides.
    const column = (ch: string, y: number) =>
      rects(glyphSvg(ch.charCodeAt(0), 0, w, h))
        .filter((r) => r.y <= y && r.y + r.h > y && r.w < w)
        .map((r) => [r.x, r.w]);
    const row = (ch: string, x: number) =>
      rects(glyphSvg(ch.charCodeAt(0), 0, w, h))
        .filter((r) => r.x <= x && r.x + r.w > x && r.h < h)
        .map((r) => [r.y, r.h]);
    for (const ch of "┌┐├┤┬┼") expect(column(ch, h - 0.5), ch).toEqual(column("│", h - 0.5));
    for (const ch of "└┘├┤┴┼") expect(column(ch, 0), ch).toEqual(column("│", 0));
    for (const ch of "┌└├┬┴┼") expect(row(ch, w - 0.01), ch).toEqual(row("─", w - 0.01));
    for (const ch of "┐┘┤┬┴┼") expect(row(ch, 0), ch).toEqual(row("─", 0));
    // A corner is closed: its two strokes overlap at the centre.
    const corner = rects(glyphSvg(0x250c, 0, w, h));
    const [v] = column("│", h - 0.5);
    const [hz] = row("─", 0);
    expect(lit(corner, v[0], hz[0])).toBe(true);
  });

  it("fills blocks to the cell's edges and draws shades as partial cover", () => {
    expect(rects(glyphSvg(0x2588, 0, 7.8, 16))).toEqual([{ x: 0, y: 0, w: 7.8, h: 16 }]);
    expect(rects(glyphSvg(0x2584, 0, 7.8, 16))).toEqual([{ x: 0, y: 8, w: 7.8, h: 8 }]);
    expect(rects(glyphSvg(0x258c, 0, 8, 16))).toEqual([{ x: 0, y: 0, w: 4, h: 16 }]);
    expect(glyphSvg(0x2592, 0, 8, 16)).toContain('fill-opacity="0.5"');
    expect(rects(glyphSvg(0x259b, 0, 8, 16))).toHaveLength(3);
  });

  it("draws one braille dot per set bit and the powerline arrows as shapes", () => {
    expect(glyphSvg(0x2800, 0, 8, 16)).toBe("");
    expect(glyphSvg(0x28ff, 0, 8, 16).match(/a[\d.]/g)).toHaveLength(16); // two arcs a dot
    expect(glyphSvg(0xe0b0, 0, 8, 16)).toContain("Z");
    expect(glyphSvg(0xe0b1, 0, 8, 16)).not.toContain("Z");
  });
});

describe("cellGlyphEnd", () => {
  const cells = (text: string, fgs: number[] = []) => {
    const chars = Uint16Array.from(text.split(""), (unit) => unit.charCodeAt(0));
    const fg = Uint32Array.from(chars, (_, i) => fgs[i] ?? 0);
    return { chars, fg, bg: new Uint32Array(chars.length) };
  };
  it.each([
    ["plain text is not a glyph run", "ab", 0, 0],
    ["a line of box drawing is one run", "┌──┐x", 0, 4],
    ["drawn and held symbols are separate runs", "──⏺x", 0, 2],
    ["a held symbol", "⏺ x", 0, 1],
    ["an emoji's two halves stay together", "😀😀x", 0, 4],
    ["a lone high surrogate stays text", "\ud83dx", 0, 0],
  ])("%s", (_name, text, start, end) => {
    const { chars, fg, bg } = cells(text);
    expect(cellGlyphEnd(chars, fg, bg, start)).toBe(end);
  });
  it("ends a run where the colours change", () => {
    const { chars, fg, bg } = cells("───", [1, 1, 2]);
    expect(cellGlyphEnd(chars, fg, bg, 0)).toBe(2);
  });
});

import { describe, expect, it } from "vitest";
import { TerminalEmulator } from "./emulator";
import { make, rowTexts, screenText } from "./testing/emulator";
import { charWidth } from "./width";

const ESC = "\x1b";
const lines = (n: number, from = 0) =>
  Array.from({ length: n }, (_, i) => `line${i + from}`).join("\r\n");

describe("printing and wrap", () => {
  it("holds a pending wrap on the last column", () => {
    const t = make(80, 24, 5000, "x".repeat(80));
    expect([t.curRow, t.curCol, t.wrapNext]).toEqual([0, 79, true]);
    t.write("\ry");
    expect([t.curRow, t.curCol, t.wrapNext]).toEqual([0, 1, false]);
    expect(screenText(t)[0]).toBe("y" + "x".repeat(79));

    const u = make(80, 24, 5000, "x".repeat(80) + "z");
    expect(screenText(u).slice(0, 2)).toEqual(["x".repeat(80), "z"]);
    expect(u.getWrappedRows().slice(0, 2)).toEqual([false, true]);
    u.write("\n");
    expect(u.getWrappedRows()[2]).toBe(false);
  });

  it("overwrites the last column with auto-wrap off", () => {
    const t = make(10, 3, 10, `${ESC}[?7l` + "abcdefghijKLM");
    expect(screenText(t)).toEqual(["abcdefghiM", "", ""]);
    t.write(`${ESC}[?7h` + "n");
    expect(screenText(t)).toEqual(["abcdefghiM", "n", ""]);
  });

  // [cols, column the wide character is printed at, autowrap, row texts, cursor]
  const wideCases: [string, number, boolean, string[], [number, number, boolean]][] = [
    ["fits at column 8 of 10", 8, true, ["xxxxxxxx漢", ""], [0, 9, true]],
    ["wraps from the last column", 9, true, ["xxxxxxxxx ", "漢"], [1, 2, false]],
    ["is dropped without auto-wrap", 9, false, ["xxxxxxxxx", ""], [0, 9, true]],
  ];
  it.each(wideCases)("wide character %s", (_name, at, wrap, texts, cursor) => {
    const t = make(10, 2, 0, (wrap ? "" : `${ESC}[?7l`) + "x".repeat(at) + "漢");
    expect(screenText(t).map((s, i) => (i === 0 && texts[0].endsWith(" ") ? s + " " : s))).toEqual(
      texts,
    );
    expect([t.curRow, t.curCol, t.wrapNext]).toEqual(cursor);
    if (at === 8) expect(t.getScreenLines()[0].cell(9).char).toBe("");
  });

  it("gives a wrapped wide character's padding the current attributes", () => {
    const t = make(10, 2, 0, "x".repeat(9) + `${ESC}[41m漢`);
    expect(t.getScreenLines()[0].cell(9).attrs.bg).toBe(1);
    expect(t.getWrappedRows()).toEqual([false, true]);
  });

  it("keeps a split pair whole and shows a lone surrogate as U+FFFD", () => {
    const t = make(10, 2, 0, "x\ud83d");
    t.write("\ude00y\ud83d");
    t.write("\r\n\udc00");
    expect(screenText(t)).toEqual(["x😀y\ufffd", "\ufffd"]);
  });

  it("copies attributes by value into cells", () => {
    const t = make(10, 1, 0, `${ESC}[1;31ma${ESC}[0mb`);
    const [a, b] = [0, 1].map((c) => t.getScreenLines()[0].cell(c).attrs);
    expect(a).toMatchObject({ fg: 1, bold: true });
    expect(b).toEqual({
      fg: -1,
      bg: -1,
      bold: false,
      dim: false,
      italic: false,
      underline: false,
      inverse: false,
      strikethrough: false,
    });
  });
});

/** Cell texts of the first row up to the last non-blank ("" is a right half). */
function cellTexts(t: TerminalEmulator): string[] {
  const line = t.getScreenLines()[0];
  const out = Array.from({ length: line.length }, (_, c) => line.cellText(c));
  while (out.length > 0 && out[out.length - 1] === " ") out.pop();
  return out;
}

/** No lone half anywhere: each wide character is followed by its right half and only then. */
function pairsWhole(t: TerminalEmulator): boolean {
  return t.getScreenLines().every((line) => {
    for (let c = 0; c < line.length; c++) {
      const wide = charWidth(line.cellText(c).codePointAt(0) ?? 0x20) === 2;
      const right = c + 1 < line.length && line.cellText(c + 1) === "";
      if (line.cellText(c) !== "" && wide !== right && c + 1 < line.length) return false;
      if (line.cellText(c) === "" && (c === 0 || line.cellText(c - 1) === "")) return false;
    }
    return true;
  });
}

function fedEveryWay(input: string, check: (t: TerminalEmulator) => void): void {
  check(make(10, 2, 0, input));
  for (let i = 1; i < input.length; i++) {
    const t = make(10, 2, 0, input.slice(0, i));
    t.write(input.slice(i));
    check(t);
  }
}

describe("widths as programs count them", () => {
  // [name, input on a 10 x 2 screen, first row's cells, cursor column]
  const cases: [string, string, string[], number][] = [
    ["a combining mark joins its letter", "e\u0301x", ["e\u0301", "x"], 2],
    [
      "emoji presentation symbols take two cells",
      "✅⚡⭐|",
      ["✅", "", "⚡", "", "⭐", "", "|"],
      7,
    ],
    ["a mathematical letter above U+FFFF takes one", "\u{1d400}x", ["\u{1d400}", "x"], 2],
    ["an emoji above U+FFFF takes two", "😀x", ["😀", "", "x"], 3],
    ["ZWJ joins the emoji before it", "👨\u200d👩", ["👨\u200d", "", "👩", ""], 4],
    ["a variation selector joins its symbol", "❤\ufe0fx", ["❤\ufe0f", "x"], 2],
    ["a mark after a wide character joins it", "漢\u0301x", ["漢\u0301", "", "x"], 3],
    ["a conjoining Hangul vowel joins its consonant", "\u1100\u1161", ["\u1100\u1161", ""], 2],
    ["ambiguous width is narrow", "α─", ["α", "─"], 2],
    ["a mark at the start of a row has nothing to join", "\u0301x", ["x"], 1],
    [
      "a mark with a wrap pending joins the last column",
      "x".repeat(10) + "\u0301",
      [...Array(9).fill("x"), "x\u0301"],
      9,
    ],
    ["REP repeats a whole emoji", `😀${ESC}[2b`, ["😀", "", "😀", "", "😀", ""], 6],
  ];
  it.each(cases)("%s, whole and split at every position", (_name, input, cells, col) => {
    fedEveryWay(input, (t) => {
      expect(cellTexts(t)).toEqual(cells);
      expect(t.curCol).toBe(col);
    });
  });
});

describe("wide characters at the edge and overwritten", () => {
  // [name, input on a 10 x 2 screen, row texts]
  const cases: [string, string, string[]][] = [
    ["an emoji in the last column wraps whole", "x".repeat(9) + "😀", ["xxxxxxxxx", "😀"]],
    ["writing over a right half blanks the left", `日本${ESC}[2GX`, [" X本", ""]],
    ["writing over a left half blanks the right", `日本${ESC}[1GX`, ["X 本", ""]],
    ["a mark, then a letter over a right half", `日本${ESC}[2G\u0301X`, [" X本", ""]],
    [
      "without auto-wrap, the last column over a wide character's right half",
      `${ESC}[?7l${"x".repeat(8)}漢y`,
      ["xxxxxxxx y", ""],
    ],
    ["a wide character across two others", `日本${ESC}[2G字`, [" 字", ""]],
    [
      "a wide character wrapping from a right half",
      `${"x".repeat(8)}日${ESC}[10G字`,
      ["xxxxxxxx", "字"],
    ],
    ["ECH over a right half", `日本${ESC}[2G${ESC}[X`, ["  本", ""]],
    ["EL from a right half", `日本${ESC}[4G${ESC}[K`, ["日", ""]],
    ["DCH from a right half", `日本x${ESC}[2G${ESC}[P`, [" 本x", ""]],
    ["ICH at a right half", `日本${ESC}[2G${ESC}[@`, ["   本", ""]],
    [
      "ICH pushing a wide character half off the row",
      `${"x".repeat(8)}日${ESC}[1G${ESC}[@`,
      [" xxxxxxxx", ""],
    ],
    ["DCH moves a joined mark with its cell", `ae\u0301${ESC}[1G${ESC}[P`, ["e\u0301", ""]],
    ["an overwritten cell loses its mark", "e\u0301\rx", ["x", ""]],
  ];
  it.each(cases)("%s, whole and split at every position", (_name, input, rows) => {
    fedEveryWay(input, (t) => {
      expect(screenText(t)).toEqual(rows);
      expect(pairsWhole(t)).toBe(true);
    });
  });

  it("blanks a wide character that a narrower grid cuts in half", () => {
    const t = make(10, 2, 0, "xxxx日");
    t.resize(5, 2);
    expect(screenText(t)[0]).toBe("xxxx");
    expect(pairsWhole(t)).toBe(true);
  });
});

describe("scrollback and viewport", () => {
  it("keeps at most the limit, dropping the oldest", () => {
    const t = make(20, 4, 5000, lines(5004 + 4));
    expect(t.getScrollbackLength()).toBe(5000);
    expect(t.getScrollbackLines()[0].text().trim()).toBe("line4");
    expect(t.getScrollbackLines()[0].length).toBe(20);
  });

  it("keeps a scrolled-back view on its lines until the scrollback is full", () => {
    const t = make(10, 2, 30, lines(22));
    expect(t.scrollViewport(10)).toBe(10);
    const before = rowTexts(t.getViewportLines());
    t.write("\r\nmore\r\nmore");
    expect(rowTexts(t.getViewportLines())).toEqual(before);
    expect(t.viewOffset).toBe(12);
    t.write("\r\nx".repeat(20)); // fills the scrollback: offset now stays
    const full = t.viewOffset;
    t.write("\r\nx");
    expect(t.viewOffset).toBe(full);
  });

  it("returns a view one line back to the bottom when a full scrollback drops a line", () => {
    const t = make(10, 2, 5, lines(10));
    t.scrollViewport(1);
    t.write("\r\nnext");
    expect(t.viewOffset).toBe(0);
  });

  it("shows scrollback then screen lines, clamps scrolling and resets", () => {
    const t = make(10, 3, 100, lines(5));
    expect(rowTexts(t.getViewportLines())).toEqual(["line2", "line3", "line4"]);
    expect(t.scrollViewport(1)).toBe(1);
    expect(rowTexts(t.getViewportLines())).toEqual(["line1", "line2", "line3"]);
    expect(t.scrollViewport(10)).toBe(1);
    expect(t.scrollViewport(1)).toBe(0);
    const v = t.version;
    t.resetViewport();
    expect([t.viewOffset, t.version]).toEqual([0, v + 1]);
    t.resetViewport();
    expect(t.version).toBe(v + 1);
  });

  it("feeds the scrollback only from a region at row 0 on the main screen", () => {
    const status = make(10, 24, 100, `${ESC}[1;22r` + lines(30));
    expect(status.getScrollbackLength()).toBe(8); // 29 line feeds, 21 of them inside the region
    const inner = make(10, 24, 100, `${ESC}[2;22r` + lines(30));
    expect(inner.getScrollbackLength()).toBe(0);
    const alt = make(10, 24, 100, `${ESC}[?1049h` + lines(30));
    expect(alt.getScrollbackLength()).toBe(0);
  });

  it("loads plain text lines and clears", () => {
    const t = make(4, 2, 3);
    t.loadScrollback("ab\n\x1b[31mxyzzy\nc\nd\n");
    expect(t.getScrollbackLines().map((l) => l.text())).toEqual(["\x1b[31", "c   ", "d   "]);
    t.clear();
    expect([t.getScrollbackLength(), t.viewOffset]).toEqual([0, 0]);
  });
});

describe("alternate screen", () => {
  it("parks the main screen and restores cursor and attributes", () => {
    const t = make(10, 3, 10, `main${ESC}[31m${ESC}[?1049h`);
    expect(screenText(t)).toEqual(["", "", ""]);
    expect([t.curRow, t.curCol, t.altScreenActive]).toEqual([0, 0, true]);
    t.write(`alt${ESC}[0m${ESC}[?1049h`); // entering again changes nothing
    expect(screenText(t)[0]).toBe("alt");
    t.write(`${ESC}[?1049l`);
    expect(screenText(t)).toEqual(["main", "", ""]);
    expect([t.curCol, t.attrs.fg, t.altScreenActive]).toEqual([4, 1, false]);
    t.write(`${ESC}[?1049h`);
    expect(screenText(t)[0]).toBe(""); // starts blank every time
  });
});

describe("resize and reset", () => {
  it("cuts rows from the bottom and pads without reflow", () => {
    const t = make(10, 24, 10, "\r\n".repeat(23) + "bottom");
    t.resize(10, 20);
    expect([t.curRow, t.getScrollbackLength(), t.getScreenLines().length]).toEqual([19, 0, 20]);
    t.resize(10, 24);
    expect(screenText(t)[23]).toBe("");
    t.write("abcdefghij");
    t.resize(4, 24);
    expect(t.getScreenLines().every((l) => l.length === 4)).toBe(true);
    expect(t.curCol).toBe(3);
    const v = t.version;
    t.resize(4, 24);
    expect(t.version).toBe(v);
  });

  it("resizes the parked main screen too and keeps scrollback widths", () => {
    const t = make(10, 3, 10, lines(5) + `${ESC}[?1049h`);
    t.resize(6, 2);
    t.write(`${ESC}[?1049l`);
    expect(t.getScreenLines().map((l) => l.length)).toEqual([6, 6]);
    expect(t.getScrollbackLines()[0].length).toBe(10);
  });

  it("resets everything except size, limit and mouse mode", () => {
    const t = make(
      10,
      3,
      10,
      `${lines(5)}${ESC}[31m${ESC}[?1000h${ESC}[?1006h${ESC}[?25l${ESC}]7;file:///tmp\x07${ESC}[?1049h${ESC}[2;3r`,
    );
    t.reset();
    expect(screenText(t)).toEqual(["", "", ""]);
    expect([t.getScrollbackLength(), t.curRow, t.curCol, t.attrs.fg, t.cursorVisible]).toEqual([
      0,
      0,
      0,
      -1,
      true,
    ]);
    expect([t.altScreenActive, t.cwd, t.scrollTop, t.scrollBottom]).toEqual([false, null, 0, 2]);
    expect([t.mouseTracking, t.mouseSgr, t.cols, t.rows]).toEqual([1000, true, 10, 3]);
  });

  it("keeps bracketed paste through the workspace's reset, which tmux's redraw does not repeat", () => {
    const t = make(10, 3, 10, `${ESC}[?2004h`);
    t.reset();
    expect(t.bracketedPaste).toBe(true);
  });

  it("tabs on from a wrap left pending when the grid widened", () => {
    const t = make(10, 2, 0, "x".repeat(10));
    t.resize(20, 2);
    t.write("\tZ");
    expect(screenText(t)).toEqual(["xxxxxxxxxx      Z", ""]);
    expect([t.curCol, t.wrapNext]).toEqual([17, false]);
  });

  it("restores a saved cursor inside a screen that shrank", () => {
    const t = new TerminalEmulator(10, 10);
    t.write(`${ESC}[9;9H${ESC}7`);
    t.resize(5, 5);
    t.write(`${ESC}8`);
    expect([t.curRow, t.curCol]).toEqual([4, 4]);
  });
});

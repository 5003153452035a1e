import { describe, expect, it } from "vitest";
import { TerminalEmulator } from "./emulator";
import { CLIPBOARD_MAX } from "./osc";
import { make, screenText, snapshot } from "./testing/emulator";

const E = "\x1b";
const fill = "abcdefghij\r\nklmnopqrst\r\nuvwxyz0123\r\n4567890abc";

type Check = (t: TerminalEmulator) => void;
const cursorAt =
  (row: number, col: number): Check =>
  (t) =>
    expect([t.curRow, t.curCol]).toEqual([row, col]);
const rowsAre =
  (...rows: string[]): Check =>
  (t) =>
    expect(screenText(t)).toEqual(rows);

// [name, input on a 10 x 4 screen with 5 lines of scrollback, check]
const cases: [string, string, Check][] = [
  ["CUP", `${E}[3;5H`, cursorAt(2, 4)],
  ["CUP defaults", `${E}[3;5H${E}[;H`, cursorAt(0, 0)],
  ["CUP zero", `${E}[3;5H${E}[0;0H`, cursorAt(0, 0)],
  ["CUP clamps", `${E}[99;99f`, cursorAt(3, 9)],
  ["CUU 0 is 1", `${E}[3;1H${E}[0A`, cursorAt(1, 0)],
  ["CUU stops at the margin", `${E}[2;4r${E}[3;1H${E}[9A`, cursorAt(1, 0)],
  // Outside the margins only the screen's edge stops a cursor move (tmux keeps
  // its status line below the region).
  ["CUD below the region", `${E}[1;2r${E}[3;1H${E}[By`, rowsAre("", "", "", "y")],
  ["CUD below the region stops at the edge", `${E}[1;2r${E}[3;1H${E}[9B`, cursorAt(3, 0)],
  ["CUU above the region", `${E}[3;4r${E}[2;1H${E}[Ay`, rowsAre("y", "", "", "")],
  ["CUU above the region stops at the edge", `${E}[3;4r${E}[2;1H${E}[9A`, cursorAt(0, 0)],
  ["CPL above the region", `${E}[3;4r${E}[2;5H${E}[F`, cursorAt(0, 0)],
  ["CUF CUB", `${E}[5C${E}[2D`, cursorAt(0, 3)],
  ["CNL CPL", `${E}[3G${E}[2E${E}[F`, cursorAt(1, 0)],
  ["CHA HPA VPA", `${E}[4G${E}[2\`${E}[3d`, cursorAt(2, 1)],
  [
    "BS at column 0 keeps a pending wrap",
    `${"x".repeat(10)}\b`,
    (t) => expect([t.curCol, t.wrapNext]).toEqual([8, false]),
  ],
  ["HT", `\tab\t\t`, cursorAt(0, 9)],
  ["HT keeps a pending wrap", `${"x".repeat(10)}\tZ`, rowsAre("xxxxxxxxxx", "Z", "", "")],
  ["HT onto the last column", `${"x".repeat(5)}\t\tZ`, rowsAre("xxxxx    Z", "", "", "")],
  ["ED 0", `${fill}${E}[2;5H${E}[J`, rowsAre("abcdefghij", "klmn", "", "")],
  ["ED 1", `${fill}${E}[2;5H${E}[1J`, rowsAre("", "     pqrst", "uvwxyz0123", "4567890abc")],
  [
    "ED 2 keeps the scrollback",
    `${fill}\r\nmore${E}[2J`,
    (t) => expect([screenText(t).join(""), t.getScrollbackLength()]).toEqual(["", 1]),
  ],
  [
    "ED 3 empties the scrollback",
    `${fill}\r\nmore${E}[3J`,
    (t) => expect([screenText(t).join(""), t.getScrollbackLength()]).toEqual(["", 0]),
  ],
  [
    "EL 0 1 2",
    `${fill}${E}[1;3H${E}[K${E}[2;3H${E}[1K${E}[3;3H${E}[2K`,
    rowsAre("ab", "   nopqrst", "", "4567890abc"),
  ],
  ["IL", `${fill}${E}[2;1H${E}[2L`, rowsAre("abcdefghij", "", "", "klmnopqrst")],
  ["DL", `${fill}${E}[2;1H${E}[M`, rowsAre("abcdefghij", "uvwxyz0123", "4567890abc", "")],
  [
    "IL outside the margins",
    `${fill}${E}[2;3r${E}[4;1H${E}L`,
    rowsAre("abcdefghij", "klmnopqrst", "uvwxyz0123", "4567890abc"),
  ],
  ["DCH", `${fill}${E}[1;3H${E}[3P`, rowsAre("abfghij", "klmnopqrst", "uvwxyz0123", "4567890abc")],
  [
    "ICH",
    `${fill}${E}[1;3H${E}[2@`,
    rowsAre("ab  cdefgh", "klmnopqrst", "uvwxyz0123", "4567890abc"),
  ],
  [
    "ECH",
    `${fill}${E}[1;3H${E}[3X`,
    rowsAre("ab   fghij", "klmnopqrst", "uvwxyz0123", "4567890abc"),
  ],
  [
    "SU feeds the scrollback",
    `${fill}${E}[2S`,
    (t) =>
      expect([screenText(t), t.getScrollbackLength()]).toEqual([
        ["uvwxyz0123", "4567890abc", "", ""],
        2,
      ]),
  ],
  ["SD", `${fill}${E}[T`, rowsAre("", "abcdefghij", "klmnopqrst", "uvwxyz0123")],
  [
    "RI at the top margin",
    `${fill}${E}[H${E}M`,
    rowsAre("", "abcdefghij", "klmnopqrst", "uvwxyz0123"),
  ],
  ["IND", `${E}D${E}D`, cursorAt(2, 0)],
  ["REP", `x${E}[3b`, rowsAre("xxxx", "", "", "")],
  ["REP before any character", `${E}[2bz`, rowsAre("  z", "", "", "")],
  [
    "DECSTBM homes and limits line feeds",
    `${E}[3;3H${E}[1;2r` + "a\r\nb\r\nc",
    (t) => expect([screenText(t), t.getScrollbackLength()]).toEqual([["b", "c", "", ""], 1]),
  ],
  [
    "save and restore by ESC 7 / 8 and CSI s / u",
    `${E}[2;3H${E}[31m${E}7${E}[H${E}[0m${E}8`,
    (t) => expect([t.curRow, t.curCol, t.attrs.fg]).toEqual([1, 2, 1]),
  ],
  ["CSI ? s saves too", `${E}[2;3H${E}[?s${E}[H${E}[u`, cursorAt(1, 2)],
  ["cursor mode", `${E}[?25l`, (t) => expect(t.cursorVisible).toBe(false)],
  ["non-private mode is nothing", `${E}[25l`, (t) => expect(t.cursorVisible).toBe(true)],
  [
    "mouse modes",
    `${E}[?1000h${E}[?1006h`,
    (t) => expect(t.encodeMouseReport(64, 1, 1)).toBe(`${E}[<64;1;1M`),
  ],
  [
    "any tracking mode resets tracking",
    `${E}[?1000h${E}[?1002l`,
    (t) => expect(t.mouseTracking).toBe(0),
  ],
  ["RIS", `${fill}${E}c`, rowsAre("", "", "", "")],
  ["bracketed paste mode", `${E}[?2004h`, (t) => expect(t.bracketedPaste).toBe(true)],
  [
    "the program's own RIS ends bracketed paste, and keeps the mouse mode",
    `${E}[?2004h${E}[?1000h${E}c`,
    (t) => expect([t.bracketedPaste, t.mouseTracking]).toEqual([false, 1000]),
  ],
  ["bracketed paste off", `${E}[?2004h${E}[?2004l`, (t) => expect(t.bracketedPaste).toBe(false)],
  [
    "ED 3 on a full scrollback, then more lines",
    `${fill}\r\n1\r\n2\r\n3\r\n4\r\n5\r\n6${E}[3J${E}[Ha\r\nb\r\nc\r\nd\r\ne\r\nf`,
    (t) => expect(t.getScrollbackLines().map((l) => l.text().trim())).toEqual(["a", "b"]),
  ],
  [
    "APC, PM and SOS strings are dropped",
    `${E}_Ga=T,f=100;iVBORw0KGgo=${E}\\${E}^pm\x07x${E}\\${E}Xsos${E}\\ok`,
    rowsAre("ok", "", "", ""),
  ],
  ["ESC c ends an APC and resets", `${fill}${E}_x${E}cPROMPT$`, rowsAre("PROMPT$", "", "", "")],
  [
    "binary output: CAN, SUB and ESC end DCS, PM and SOS strings",
    `${E}P\x7fELF\x02\x18a${E}^\x01\x1ab${E}Xq${E}[31mc`,
    (t) => expect([screenText(t)[0], t.attrs.fg]).toEqual(["abc", 1]),
  ],
  [
    "unknown sequences are dropped",
    `${E}[5n${E}[c${E}(B${E}=${E}P$q m${E}\\ok`,
    rowsAre("ok", "", "", ""),
  ],
  // Faults: marked and intermediate sequences must not run their plain meaning.
  [
    "CSI > 4;2 m does not dim",
    `${E}[>4;2mx`,
    (t) => expect(t.getScreenLines()[0].cell(0).attrs.dim).toBe(false),
  ],
  ["CSI > 1 u does not move the cursor", `${E}[2;3H${E}[s${E}[H${E}[>1u`, cursorAt(0, 0)],
  [
    "CSI ? 5 J does nothing",
    `${fill}${E}[?2J`,
    rowsAre("abcdefghij", "klmnopqrst", "uvwxyz0123", "4567890abc"),
  ],
  [
    "CSI = c, CSI ! p do nothing",
    `ab${E}[=c${E}[!p${E}[2 q`,
    (t) => expect([screenText(t)[0], t.curCol]).toEqual(["ab", 2]),
  ],
  ["ESC # 8, ESC % G, ESC SP F print nothing", `${E}#8${E}%G${E} F`, rowsAre("", "", "", "")],
  [
    "inverted region is ignored",
    `${E}[2;2H${E}[3;1r`,
    (t) => expect([t.scrollTop, t.scrollBottom, t.curRow]).toEqual([0, 3, 1]),
  ],
  [
    "region below the screen is ignored",
    `${E}[30r`,
    (t) => expect([t.scrollTop, t.scrollBottom]).toEqual([0, 3]),
  ],
  [
    "oversized bottom is clamped",
    `${E}[2;99r`,
    (t) => expect([t.scrollTop, t.scrollBottom]).toEqual([1, 3]),
  ],
];

describe("control functions", () => {
  it.each(cases)("%s, whole and split at every position", (_name, input, check) => {
    const whole = make(10, 4, 5, input);
    check(whole);
    const expected = snapshot(whole);
    for (let i = 1; i < input.length; i++) {
      const t = make(10, 4, 5);
      t.write(input.slice(0, i));
      t.write(input.slice(i));
      expect(snapshot(t)).toEqual(expected);
    }
  });
});

describe("erase takes the current background", () => {
  it.each([
    ["ED", `${E}[44m${E}[2J`],
    ["EL", `${E}[44m${E}[2K`],
    ["ECH", `${E}[44m${E}[5X`],
    ["scroll", `${E}[44m\n\n\n\n`],
    ["IL", `${E}[44m${E}[L`],
  ])("%s", (_name, input) => {
    const t = make(10, 4, 5, input);
    const lines = t.getScreenLines();
    const cell = input.includes("\n") ? lines[3].cell(0) : lines[0].cell(0);
    expect(cell).toEqual({
      char: " ",
      attrs: expect.objectContaining({ bg: 4, fg: -1, inverse: false }),
    });
  });
});

describe("SGR", () => {
  const cell = (input: string) =>
    make(10, 1, 0, input + "x")
      .getScreenLines()[0]
      .cell(0).attrs;
  it.each([
    [
      "1;2;3;4;7;9",
      { bold: true, dim: true, italic: true, underline: true, inverse: true, strikethrough: true },
    ],
    ["1;2;22", { bold: false, dim: false }],
    [
      "3;4;7;9;23;24;27;29",
      { italic: false, underline: false, inverse: false, strikethrough: false },
    ],
    ["31;42", { fg: 1, bg: 2 }],
    ["91;102", { fg: 9, bg: 10 }],
    ["31;39;42;49", { fg: -1, bg: -1 }],
    ["38;5;196;48;5;300", { fg: 196, bg: 300 }],
    ["38;2;300;0;0", { fg: -1, fgRgb: "#2c0000" }],
    ["48;2;10;10;10", { bg: -1, bgRgb: "#0a0a0a" }],
    ["38;2;10;20", { dim: true, fg: -1 }],
    ["38;5", { fg: -1 }],
    ["4:3", { underline: true }],
    ["5;6;8;21;53", { bold: false, underline: false }],
  ])("%s", (params, expected) => {
    expect(cell(`${E}[${params}m`)).toMatchObject(expected);
  });

  it("applies a long list of true-colour changes to its end", () => {
    const changes = Array.from({ length: 12 }, (_, i) => `38;2;${i};0;0;48;2;0;${i};0`).join(";");
    expect(cell(`${E}[${changes};1;4m`)).toMatchObject({
      fgRgb: "#0b0000",
      bgRgb: "#000b00",
      bold: true,
      underline: true,
    });
  });

  it("drops a side's RGB colour for a basic colour, and resets on 0 or empty", () => {
    expect(cell(`${E}[38;2;255;0;0m${E}[32m`)).toMatchObject({ fg: 2 });
    expect(cell(`${E}[38;2;255;0;0m${E}[32m`).fgRgb).toBeUndefined();
    expect(cell(`${E}[1;31;44m${E}[m`)).toMatchObject({ fg: -1, bg: -1, bold: false });
    expect(cell(`${E}[1;31;44m${E}[0m`)).toMatchObject({ fg: -1, bg: -1, bold: false });
  });
});

describe("OSC", () => {
  it("takes the directory of a file URL, decoding UTF-8 escapes", () => {
    const t = make(10, 2, 0, `${E}]7;file://host/home/%E6%97%A5%20x\x07`);
    expect(t.cwd).toBe("/home/日 x");
    t.write(`${E}]7;file://h/bad%E6\x1b\\`);
    expect(t.cwd).toBe("/bad%E6");
    t.write(`${E}]7;http://h/x\x07${E}]7;file://h\x07`);
    expect(t.cwd).toBe("/bad%E6");
  });

  it("writes OSC 52 clipboard text decoded as UTF-8, ignoring queries and junk", () => {
    const written: string[] = [];
    const t = new TerminalEmulator(10, 2, 0, { writeClipboard: (s) => written.push(s) });
    const b64 = Buffer.from("日本語 ok").toString("base64").replace(/=+$/, "");
    t.write(`${E}]52;c;${b64.slice(0, 4)}\n${b64.slice(4)}\x07`);
    t.write(`${E}]52;c;?\x07${E}]52;c\x07${E}]52;c;@@@\x07${E}]52;p;\x1b\\`);
    expect(written).toEqual(["日本語 ok", ""]);
  });

  it("ignores clipboard text past the size cap", () => {
    const written: string[] = [];
    const t = new TerminalEmulator(10, 2, 0, { writeClipboard: (s) => written.push(s) });
    const big = Buffer.alloc(CLIPBOARD_MAX + 1, "a").toString("base64");
    t.write(`${E}]52;c;${big}\x07`);
    const fits = Buffer.alloc(CLIPBOARD_MAX, "a").toString("base64");
    t.write(`${E}]52;c;${fits}\x07`);
    expect(written.map((w) => w.length)).toEqual([CLIPBOARD_MAX]);
  });

  it("survives a failing clipboard", () => {
    const t = new TerminalEmulator(10, 2, 0, {
      writeClipboard: () => {
        throw new Error("denied");
      },
    });
    t.write(`${E}]52;c;YQ==\x07after`);
    expect(screenText(t)[0]).toBe("after");
  });
});

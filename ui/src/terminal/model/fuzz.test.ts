import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { TerminalEmulator } from "./emulator";
import { OSC_MAX } from "../parser/parser";
import { CELL_TEXT_MAX, isRightHalf } from "./line";
import { keptMainScreen, snapshot } from "./testing/emulator";
import { charWidth } from "./width";

// Small deterministic generator (mulberry32) so a failure replays exactly.
function rng(seed: number) {
  return () => {
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const FINALS = "ABCDEFGHJKLMPSTXZ@`bdfhlmnrsu";
const PIECES = [
  "\x1b",
  "\x1b[",
  "\x1b]",
  "\x1bP",
  "\x1b\\",
  "\x07",
  "\r\n",
  "\x1b[?1049h",
  "\x1b[?1049l",
  "漢",
  "😀",
  "\x1b[?7l",
  "\x1b[?7h",
  "\x1b#8",
  "\x1b(0",
];

function randomChunk(next: () => number): string {
  let s = "";
  const n = 1 + Math.floor(next() * 60);
  for (let i = 0; i < n; i++) {
    const r = next();
    if (r < 0.3) {
      const params = Array.from({ length: Math.floor(next() * 4) }, () =>
        next() < 0.1 ? "99999999999" : String(Math.floor(next() * 60)),
      ).join(next() < 0.9 ? ";" : ":");
      const marker = next() < 0.2 ? "?<=>"[Math.floor(next() * 4)] : "";
      s += `\x1b[${marker}${params}${FINALS[Math.floor(next() * FINALS.length)]}`;
    } else if (r < 0.45) s += PIECES[Math.floor(next() * PIECES.length)];
    else if (r < 0.6) s += String.fromCharCode(Math.floor(next() * 0x20));
    else if (r < 0.65) s += String.fromCharCode(Math.floor(next() * 0x10000));
    else s += "abc xyz ".slice(0, 1 + Math.floor(next() * 8));
  }
  return s;
}

function checkShape(t: TerminalEmulator): void {
  const lines = t.getScreenLines();
  expect(lines.length).toBe(t.rows);
  expect(t.getWrappedRows().length).toBe(t.rows);
  for (const l of lines) expect(l.length).toBe(t.cols);
  expect(t.curRow).toBeGreaterThanOrEqual(0);
  expect(t.curRow).toBeLessThan(t.rows);
  expect(t.curCol).toBeGreaterThanOrEqual(0);
  expect(t.curCol).toBeLessThan(t.cols);
  expect(t.scrollTop).toBeLessThan(t.scrollBottom + 1);
  expect(t.scrollBottom).toBeLessThan(t.rows);
  expect(t.getViewportLines().length).toBe(t.rows);
  expect(t.getScrollbackLength()).toBeLessThanOrEqual(t.scrollbackLimit);
  // Wide characters are whole: a right half only after its left half, a left half only before one.
  for (const l of lines) {
    for (let c = 0; c < l.length; c++) {
      const right = isRightHalf(l.chars[c]);
      if (right && (c === 0 || isRightHalf(l.chars[c - 1])))
        expect(`lone right half at ${c}`).toBe("");
      const text = right ? "" : l.cellText(c);
      if (text.length > CELL_TEXT_MAX) expect(text.length).toBeLessThanOrEqual(CELL_TEXT_MAX);
      const wide = text !== "" && charWidth(text.codePointAt(0)!) === 2;
      if (c + 1 < l.length && wide !== isRightHalf(l.chars[c + 1]))
        expect(`wide ${wide} at ${c}: ${JSON.stringify(text)}`).toBe("");
    }
  }
  // Past a line's `used` mark every cell is a default blank (clearing skips them).
  for (const l of [...lines, ...t.getScrollbackLines()])
    for (let c = l.used; c < l.length; c++)
      if (l.chars[c] !== 0x20 || l.fg[c] !== 0 || l.bg[c] !== 0)
        expect(`cell ${c} past used ${l.used} is not blank`).toBe("");
  // Lines are moved and reused, never shared: each lives in one place only.
  const everywhere = [...lines, ...keptMainScreen(t), ...t.getScrollbackLines()];
  expect(new Set(everywhere).size).toBe(everywhere.length);
}

describe("fuzz", () => {
  it.each([1, 2, 3, 4, 5, 6, 7, 8])(
    "seed %i keeps the grid whole and the cursor inside",
    (seed) => {
      const next = rng(seed);
      const t = new TerminalEmulator(80, 24, 200);
      for (let step = 0; step < 400; step++) {
        if (next() < 0.05) t.resize(1 + Math.floor(next() * 120), 1 + Math.floor(next() * 40));
        if (next() < 0.02) t.scrollViewport(Math.floor(next() * 40) - 20);
        t.write(randomChunk(next));
        checkShape(t);
      }
    },
  );
});

describe("hostile input finishes with bounded state", () => {
  const E = "\x1b";
  it.each([
    ["huge REP", `x${E}[999999999b`],
    ["huge wide REP", `漢${E}[999999999b`],
    ["huge SU", `${E}[999999999S`],
    ["huge SD, IL, DL", `${E}[999999999T${E}[999999999L${E}[999999999M`],
    ["huge ICH, DCH, ECH", `${E}[999999999@${E}[999999999P${E}[999999999X`],
    ["400-digit parameters", `${E}[${"9".repeat(400)};${"9".repeat(400)}H${E}[${"9".repeat(400)}b`],
    ["many parameters", `${E}[${"1;".repeat(100000)}m`],
    ["inverted and oversized regions", `${E}[30r${E}[20;10r${E}[0;0r`],
    ["a million marks on one letter", "e" + "\u0301".repeat(1_000_000)],
  ])("%s", (_name, input) => {
    const t = new TerminalEmulator(200, 50);
    t.write(input);
    checkShape(t);
  });

  // [name, set-up on a 10 x 3 screen, character]
  const repCases: [string, string, string][] = [
    ["from the top", "", "x"],
    ["from inside a row", "ab", "x"],
    ["a wide character", "a", "漢"],
    ["an emoji", "", "😀"],
    ["a narrow character above U+FFFF", "", "\u{1d400}"],
    ["inside a region", `${E}[2;3r${E}[2;4H`, "x"],
    ["below a region (a status line)", `${E}[1;2r${E}[3;1H`, "y"],
    ["without auto-wrap", `${E}[?7l`, "x"],
  ];
  it.each(repCases)(
    "a huge REP %s shows what printing that many would, after printing a screen's worth",
    (_name, setup, ch) => {
      for (const count of [2003, 2004, 2005, 2006, 2007]) {
        const rep = new TerminalEmulator(10, 3, 1000);
        rep.write(setup + ch);
        const prints: number[] = [];
        const print = rep.print.bind(rep);
        rep.print = (d, s, e) => {
          const to = print(d, s, e);
          prints.push(to - s);
          return to;
        };
        rep.write(`${E}[${count}b`);
        expect(prints.reduce((a, b) => a + b, 0)).toBeLessThanOrEqual(ch.length * 10 * (3 + 3));
        const printed = new TerminalEmulator(10, 3, 1000);
        printed.write(setup + ch.repeat(count + 1));
        const shown = { ...snapshot(rep), scrollback: null, viewOffset: null };
        const want = { ...snapshot(printed), scrollback: null, viewOffset: null };
        expect(shown, `count ${count}`).toEqual(want);
      }
    },
  );

  it("output after a binary file (node's own) shows once the program resets", () => {
    const bytes = readFileSync(process.execPath).subarray(0, 2 << 20);
    const text = new TextDecoder().decode(bytes);
    const t = new TerminalEmulator(80, 24, 1000);
    for (let i = 0; i < text.length; i += 4096) t.write(text.slice(i, i + 4096));
    checkShape(t);
    t.write(`${E}cPROMPT$`);
    expect(t.getScreenLines()[0].text().trim()).toBe("PROMPT$");
  });

  it.each([
    ["a reset (ESC c)", `${E}c`],
    ["CAN", "\x18"],
    ["SUB", "\x1a"],
    ["a CSI", `${E}[H`],
  ])("an OSC left open ends at %s: the output after it shows", (_name, end) => {
    const t = new TerminalEmulator(80, 24);
    t.write(`${E}]0;a title cut off`);
    t.write(`${end}PROMPT$`);
    expect(t.getScreenLines()[0].text().trim()).toBe("PROMPT$");
  });

  it("an unterminated OSC holds bounded memory and output resumes after its end", () => {
    const t = new TerminalEmulator(80, 24);
    t.write(`${E}]0;`);
    const chunk = "y".repeat(256 * 1024);
    for (let i = 0; i < 8; i++) t.write(chunk);
    expect(t.parser.pendingLength).toBeLessThanOrEqual(OSC_MAX);
    t.write("\x07visible");
    expect(t.getScreenLines()[0].text().trim()).toBe("visible");
  });
});

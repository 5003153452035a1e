import { describe, expect, it } from "vitest";
import { copyText } from "./copy";
import type { TerminalEmulator } from "./emulator";
import { make } from "./testing/emulator";

const E = "\x1b";

/** Everything the terminal holds, scrollback first, copied as a selection would. */
function copyAll(t: TerminalEmulator): string {
  const lines = [...t.getScrollbackLines(), ...t.getScreenLines()];
  return copyText(lines, { row: 0, col: 0 }, { row: lines.length, col: 0 }).replace(/\n+$/, "");
}

// [name, input on a 10 x 3 screen with 10 lines of scrollback, copied text]
const cases: [string, string, string][] = [
  ["a soft wrap joins", "echo abcde fghij", "echo abcde fghij"],
  ["a blank at the wrap is text", "abcdefghi jk", "abcdefghi jk"],
  ["a line end stays, trailing blanks go", "ab   \r\ncd", "ab\ncd"],
  ["wrapped lines join in the scrollback", "a".repeat(35) + "\r\nz", "a".repeat(35) + "\nz"],
  [
    "a wide character wrapped whole leaves no blank",
    "x".repeat(9) + "漢字",
    "x".repeat(9) + "漢字",
  ],
  ["ED 2 ends a wrap", "x".repeat(12) + `${E}[2J${E}[Ha${E}[2;1Hb`, "a\nb"],
  [
    "a region scrolled below row 0 ends the wrap of its new top row",
    `${E}[2;3r${E}[2;1H${"x".repeat(15)}${E}[3;1H\n`,
    "\nxxxxx",
  ],
  ["DL ends the wrap of the row moved up", "a".repeat(15) + `${E}[1;1H${E}[M`, "aaaaa"],
  [
    "IL ends the wrap of the row pushed down",
    "a".repeat(15) + `${E}[2;1H${E}[L`,
    "a".repeat(10) + "\n\naaaaa",
  ],
  // A shell redrawing a wrapped line goes back to the row's start and erases it.
  [
    "a row erased whole (EL 2) continues nothing",
    "abcdefghijklmnopqrst\r" + `${E}[2Kuvwxyz`,
    "abcdefghij\nuvwxyz",
  ],
  [
    "a row erased from its start (EL 0)",
    "abcdefghijklmnopqrst\r" + `${E}[Kuvwxyz`,
    "abcdefghij\nuvwxyz",
  ],
  [
    "a row erased to its end (EL 1)",
    "abcdefghijklmnopqrst" + `${E}[1Kuvwxyz`,
    "abcdefghij\n          uvwxyz",
  ],
  [
    "a row erased in part still continues",
    "abcdefghijklmnopqrst" + `${E}[2;4H${E}[K`,
    "abcdefghijklm",
  ],
];

describe("copy joins soft-wrapped lines", () => {
  it.each(cases)("%s, whole and split at every position", (_name, input, expected) => {
    expect(copyAll(make(10, 3, 10, input))).toBe(expected);
    for (let i = 1; i < input.length; i++) {
      const t = make(10, 3, 10, input.slice(0, i));
      t.write(input.slice(i));
      expect(copyAll(t)).toBe(expected);
    }
  });

  it("keeps the marks of lines in the scrollback and across resizes", () => {
    const t = make(10, 2, 10, "a".repeat(35));
    expect(t.getScrollbackLines().map((l) => l.wrapped)).toEqual([false, true]);
    expect(t.getWrappedRows()).toEqual([true, true]);
    t.resize(20, 2); // padding is no text
    expect(copyAll(t)).toBe("a".repeat(35));
    t.write(`${E}[1;15Hb`); // text written into the padding is, with the blanks before it
    expect(copyAll(t)).toBe("a".repeat(30) + "    b" + "a".repeat(5));
    t.resize(4, 2); // cut cells are gone, and the row below no longer continues a cut row
    expect(copyAll(t)).toBe("a".repeat(24) + "\n" + "aaaa");
  });

  it("a row a narrowing resize cut no longer joins the next", () => {
    const t = make(10, 3, 10, "abcdefghijklmnopqrst");
    t.resize(5, 3);
    expect(copyAll(t)).toBe("abcde\nklmno");
    t.resize(10, 3); // widening brings back no text
    expect(copyAll(t)).toBe("abcde\nklmno");
  });

  it.each(["日", "😀", "e\u0301"])(
    "%s printed on a one-column grid is whole once the grid widens",
    (ch) => {
      const t = make(1, 3, 10, `${ch}`);
      t.resize(4, 3);
      const line = t.getScreenLines().find((l) => l.cellText(0) !== " ")!;
      const wide = ch !== "e\u0301";
      expect([line.cellText(0), line.cellText(1)]).toEqual([ch, wide ? "" : " "]);
      expect(copyAll(t)).toBe(ch);
    },
  );

  it("copies from a column inside a row to one inside a later row", () => {
    const t = make(10, 3, 10, "0123456789abcdefghij\r\nnext");
    const lines = t.getScreenLines();
    expect(copyText(lines, { row: 0, col: 7 }, { row: 1, col: 3 })).toBe("789abc");
    expect(copyText(lines, { row: 1, col: 7 }, { row: 2, col: 2 })).toBe("hij\nne");
  });
});

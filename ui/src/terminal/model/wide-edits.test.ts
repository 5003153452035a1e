import { describe, expect, it } from "vitest";
import type { TerminalEmulator } from "./emulator";
import { make } from "./testing/emulator";

// Every line edit against a wide character at every column: the cells the
// edit moves keep their text, and a wide character that the edit's boundary
// cuts in two goes whole (both halves blank), never leaving a lone half.

const E = "\x1b";
const COLS = 10;

/** A row as cells: a character, or "" for the right half of a wide one. */
type Cells = string[];

/** A wide character cut by a boundary left of column b is blanked whole. */
function split(cells: Cells, b: number): void {
  if (b > 0 && b < cells.length && cells[b] === "") cells[b - 1] = cells[b] = " ";
}

const blanks = (n: number) => new Array<string>(Math.max(0, n)).fill(" ");

// [name, sequence at the cursor, what it does to the cells at column c]
type Edit = [string, (n: number) => string, (cells: Cells, c: number, n: number) => Cells];
const edits: Edit[] = [
  [
    "DCH",
    (n) => `${E}[${n}P`,
    (cells, c, n) => {
      const to = Math.min(c + n, COLS);
      split(cells, c);
      split(cells, to);
      return [...cells.slice(0, c), ...cells.slice(to), ...blanks(to - c)];
    },
  ],
  [
    "ICH",
    (n) => `${E}[${n}@`,
    (cells, c, n) => {
      const k = Math.min(n, COLS - c);
      split(cells, c);
      split(cells, COLS - k);
      return [...cells.slice(0, c), ...blanks(k), ...cells.slice(c, COLS - k)];
    },
  ],
  [
    "ECH",
    (n) => `${E}[${n}X`,
    (cells, c, n) => {
      const to = Math.min(c + n, COLS);
      split(cells, c);
      split(cells, to);
      return [...cells.slice(0, c), ...blanks(to - c), ...cells.slice(to)];
    },
  ],
  [
    "EL 0",
    () => `${E}[K`,
    (cells, c) => {
      split(cells, c);
      return [...cells.slice(0, c), ...blanks(COLS - c)];
    },
  ],
  [
    "EL 1",
    () => `${E}[1K`,
    (cells, c) => {
      split(cells, c + 1);
      return [...blanks(c + 1), ...cells.slice(c + 1)];
    },
  ],
  ["EL 2", () => `${E}[2K`, () => blanks(COLS)],
];

/** The row "abcdefghij" with a wide character written over columns w and w+1. */
function rowWithWide(wide: string, w: number): { input: string; cells: Cells } {
  const cells = "abcdefghij".split("");
  cells[w] = wide;
  cells[w + 1] = "";
  return { input: "abcdefghij".slice(0, w) + wide + "abcdefghij".slice(w + 2), cells };
}

const rowCells = (t: TerminalEmulator, r: number): Cells => {
  const line = t.getScreenLines()[r];
  return Array.from({ length: line.length }, (_, c) => line.cellText(c));
};

describe.each(["日", "😀"])("line edits beside the wide character %s", (wide) => {
  it.each(edits)("%s at every column, with the wide character at every column", (_n, seq, ref) => {
    const wrong: string[] = [];
    for (let w = 0; w < COLS - 1; w++)
      for (let c = 0; c < COLS; c++)
        for (const n of [1, 2, 3]) {
          const { input, cells } = rowWithWide(wide, w);
          const t = make(COLS, 2, 0, `${input}${E}[1;${c + 1}H${seq(n)}`);
          const want = ref([...cells], c, n);
          const got = rowCells(t, 0);
          if (got.join("|") !== want.join("|"))
            wrong.push(
              `wide at ${w}, cursor ${c}, n ${n}: ${got.join("|")} want ${want.join("|")}`,
            );
        }
    expect(wrong).toEqual([]);
  });

  it("a row ending in a wide character keeps it whole through DCH (tmux sends ESC[H ESC[2P)", () => {
    const t = make(COLS, 2, 0, `abcdefg${wide}X${E}[H${E}[2P`);
    expect(rowCells(t, 0)).toEqual(["c", "d", "e", "f", "g", wide, "", "X", " ", " "]);
    const u = make(COLS, 2, 0, `abcdefgh${wide}${E}[H${E}[P${E}[1;10HZ`);
    expect(rowCells(u, 0)).toEqual(["b", "c", "d", "e", "f", "g", "h", wide, "", "Z"]);
  });

  it("IL and DL move the row whole", () => {
    for (let w = 0; w < COLS - 1; w++) {
      const { input, cells } = rowWithWide(wide, w);
      const t = make(COLS, 3, 0, `${input}${E}[H${E}[L`);
      expect(rowCells(t, 1)).toEqual(cells);
      t.write(`${E}[H${E}[M`);
      expect(rowCells(t, 0)).toEqual(cells);
    }
  });

  it("a narrowing resize cuts at every column, a widening one pads", () => {
    for (let w = 0; w < COLS - 1; w++)
      for (let k = 1; k <= COLS; k++) {
        const { input, cells } = rowWithWide(wide, w);
        const t = make(COLS, 2, 0, input);
        t.resize(k, 2);
        const want = [...cells];
        split(want, k);
        expect(rowCells(t, 0), `wide at ${w}, to ${k}`).toEqual(want.slice(0, k));
        t.resize(COLS + 2, 2);
        expect(rowCells(t, 0), `wide at ${w}, back from ${k}`).toEqual([
          ...want.slice(0, k),
          ...blanks(COLS + 2 - k),
        ]);
      }
  });
});

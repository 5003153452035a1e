import { describe, expect, it } from "vitest";
import { OSC_MAX, Parser, type Params, type ParserSink } from "./parser";

type Call = (string | number | number[])[];

function record(chunks: string[]): Call[] {
  const calls: Call[] = [];
  const sink: ParserSink = {
    print: (d, s, end) => {
      let e = s;
      while (e < end && d.charCodeAt(e) >= 0x20) e++;
      if (e === s) return e;
      const last = calls[calls.length - 1];
      // Adjacent prints are one run however the input was split.
      if (last && last[0] === "print") last[1] += d.slice(s, e);
      else calls.push(["print", d.slice(s, e)]);
      return e;
    },
    execute: (c) => calls.push(["execute", c]),
    csi: (p: Params, f, prefix, inter) =>
      calls.push(["csi", String.fromCharCode(f), p.values.slice(0, p.length), prefix, inter]),
    esc: (f, inter) => calls.push(["esc", String.fromCharCode(f), inter]),
    osc: (d) => calls.push(["osc", d]),
  };
  const parser = new Parser(sink);
  for (const c of chunks) parser.feed(c);
  return calls;
}

const cases: [string, string, Call[]][] = [
  [
    "text and controls",
    "ab\r\ncd\x07",
    [
      ["print", "ab"],
      ["execute", 13],
      ["execute", 10],
      ["print", "cd"],
      ["execute", 7],
    ],
  ],
  ["CUP", "\x1b[5;10H", [["csi", "H", [5, 10], 0, ""]]],
  [
    "empty params",
    "\x1b[H\x1b[;H\x1b[?h",
    [
      ["csi", "H", [], 0, ""],
      ["csi", "H", [0, 0], 0, ""],
      ["csi", "h", [], 63, ""],
    ],
  ],
  [
    "private marker",
    "\x1b[?1049h\x1b[>4;2m",
    [
      ["csi", "h", [1049], 63, ""],
      ["csi", "m", [4, 2], 62, ""],
    ],
  ],
  ["sub-parameters cut at the colon", "\x1b[38:5:196;4:3m", [["csi", "m", [38, 4], 0, ""]]],
  [
    "intermediates",
    "\x1b[2 q\x1b[!p",
    [
      ["csi", "q", [2], 0, " "],
      ["csi", "p", [], 0, "!"],
    ],
  ],
  ["marker in the middle drops the sequence", "\x1b[1;?2hx", [["print", "x"]]],
  ["control inside CSI abandons it", "\x1b[1\nA", [["print", "A"]]],
  ["huge number saturates", "\x1b[" + "9".repeat(400) + "b", [["csi", "b", [0x7fffffff], 0, ""]]],
  [
    "OSC by BEL and by ST",
    "\x1b]7;a\x07\x1b]7;b\x1b\\",
    [
      ["osc", "7;a"],
      ["osc", "7;b"],
    ],
  ],
  // An OSC left open (a title cut off, binary output) ends as the other strings do.
  [
    "ESC inside an OSC drops it and starts a sequence",
    "\x1b]0;title\x1bcPROMPT$",
    [
      ["esc", "c", ""],
      ["print", "PROMPT$"],
    ],
  ],
  [
    "ESC [ inside an OSC starts a CSI",
    "\x1b]52;c;QUJD\x1b[1mA",
    [
      ["csi", "m", [1], 0, ""],
      ["print", "A"],
    ],
  ],
  ["CAN aborts an OSC", "\x1b]52;c;QUJD\x18ok", [["print", "ok"]]],
  ["SUB aborts an OSC", "\x1b]0;t\x1aok", [["print", "ok"]]],
  [
    "ESC ESC inside an OSC: the second starts the sequence",
    "\x1b]0;t\x1b\x1b]7;d\x07",
    [
      ["esc", "\x1b", ""],
      ["print", "]7;d"],
      ["execute", 7],
    ],
  ],
  ["DCS dropped to ST", "\x1bPq#0;2\x07hidden\x1b\\ok", [["print", "ok"]]],
  ["APC dropped to ST, BEL inside it", "\x1b_Gf=100;QUJD\x07\x1b\\ok", [["print", "ok"]]],
  // Binary output opens such strings at random: CAN, SUB and any ESC end them.
  [
    "ESC inside an APC ends it and starts a sequence",
    "\x1b_x\x1bcPROMPT$",
    [
      ["esc", "c", ""],
      ["print", "PROMPT$"],
    ],
  ],
  [
    "ESC [ inside a DCS starts a CSI",
    "\x1bPq\x1b[1mA",
    [
      ["csi", "m", [1], 0, ""],
      ["print", "A"],
    ],
  ],
  ["CAN aborts a DCS", "\x1bP1$r\x18ok", [["print", "ok"]]],
  ["SUB aborts a PM", "\x1b^x\x1aok", [["print", "ok"]]],
  [
    "ESC ESC inside a SOS: the second starts the sequence",
    "\x1bXs\x1b\x1b]7;d\x07",
    [
      ["esc", "\x1b", ""],
      ["print", "]7;d"],
      ["execute", 7],
    ],
  ],
  ["PM and SOS dropped to ST", "\x1b^pm\x1b\\\x1bXsos\x1b\\ok", [["print", "ok"]]],
  [
    "charset designation",
    "\x1b(Bx",
    [
      ["esc", "B", "("],
      ["print", "x"],
    ],
  ],
  [
    "ESC # 8, ESC % G, ESC SP F consume the final",
    "\x1b#8\x1b%G\x1b Fz",
    [
      ["esc", "8", "#"],
      ["esc", "G", "%"],
      ["esc", "F", " "],
      ["print", "z"],
    ],
  ],
  [
    "ESC ESC starts nothing",
    "\x1b\x1b[A",
    [
      ["esc", "\x1b", ""],
      ["print", "[A"],
    ],
  ],
  ["C1 and DEL print", "\x9b\x7f", [["print", "\x9b\x7f"]]],
];

describe("parser", () => {
  it("keeps 256 parameters and drops the rest", () => {
    const values = Array.from({ length: 300 }, (_, i) => i + 1);
    const [call] = record([`\x1b[${values.join(";")}m`]);
    expect(call[2]).toEqual(values.slice(0, 256));
  });

  it("holds nothing for a long APC string", () => {
    const calls: Call[] = [];
    const parser = new Parser({
      print: (d, s, end) => {
        let e = s;
        while (e < end && d.charCodeAt(e) >= 0x20) e++;
        if (e > s) calls.push(["print", d.slice(s, e)]);
        return e;
      },
      execute: () => {},
      csi: () => {},
      esc: () => {},
      osc: () => {},
    });
    parser.feed("\x1b_Ga=T;");
    for (let i = 0; i < 40; i++) parser.feed("A".repeat(64 * 1024));
    expect(parser.pendingLength).toBe(0);
    parser.feed("\x1b\\ok");
    expect(calls).toEqual([["print", "ok"]]);
  });

  it.each(cases)("%s, whole and split at every position", (_name, input, expected) => {
    expect(record([input])).toEqual(expected);
    for (let i = 1; i < input.length; i++) {
      expect(record([input.slice(0, i), input.slice(i)])).toEqual(expected);
    }
  });

  it("drops an OSC string past the cap and resumes after its end", () => {
    const sink: ParserSink = {
      print: (_d, _s, e) => e,
      execute: () => {},
      csi: () => {},
      esc: () => {},
      osc: () => {
        throw new Error("oversized OSC handed over");
      },
    };
    const parser = new Parser(sink);
    parser.feed("\x1b]52;c;");
    const chunk = "A".repeat(64 * 1024);
    for (let i = 0; i < 40; i++) {
      parser.feed(chunk);
      expect(parser.pendingLength).toBeLessThanOrEqual(OSC_MAX);
    }
    parser.feed("\x07");
    expect(parser.state).toBe(0);
    expect(record(["\x1b]" + "x".repeat(10) + "\x07after"])).toEqual([
      ["osc", "xxxxxxxxxx"],
      ["print", "after"],
    ]);
  });
});

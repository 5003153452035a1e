// Our TerminalEmulator against @xterm/headless, same inputs, geometry and
// scrollback, in one process. Prints medians and the ratio (xterm time / ours).
import { execFileSync } from "node:child_process";
import { Terminal } from "@xterm/headless";
import { TerminalEmulator } from "../../ui/src/terminal/model/emulator";
import {
  cjkEmoji,
  plain,
  scrollbackClears,
  sgr,
  smallWrites,
  tmuxRegion,
  tui,
  type Input,
} from "./inputs";

const RUNS = Number(process.env.BENCH_RUNS ?? 5);
const ONLY = process.env.BENCH_ONLY;
/** Every input: at least this many times xterm's speed. */
const TARGET = 3; // "heap" for the heap lines alone
const SCROLLBACK = 5000;

interface Peer {
  write(chunk: string): void;
  screen(): string[];
}

function ours(cols: number, rows: number): Peer {
  const t = new TerminalEmulator(cols, rows, SCROLLBACK);
  return {
    write: (c) => t.write(c),
    screen: () => t.getScreenLines().map((l) => l.text()),
  };
}

function xterm(cols: number, rows: number): Peer {
  const t = new Terminal({ cols, rows, scrollback: SCROLLBACK, allowProposedApi: true });
  // The synchronous path of xterm's write buffer: the same work as write()
  // without its timer-driven batching, so only parsing and buffer work is timed.
  const core = (t as unknown as { _core: { _writeBuffer: { writeSync(d: string): void } } })._core;
  return {
    write: (c) => core._writeBuffer.writeSync(c),
    screen: () => {
      const buf = t.buffer.active;
      const out: string[] = [];
      for (let i = 0; i < rows; i++)
        out.push(buf.getLine(buf.baseY + i)?.translateToString(false) ?? "");
      return out;
    },
  };
}

function time(make: () => Peer, input: Input): { ms: number; screen: string[] } {
  const peer = make();
  const start = performance.now();
  for (const c of input.chunks) peer.write(c);
  const ms = performance.now() - start;
  return { ms, screen: peer.screen() };
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const norm = (lines: string[]) => lines.map((l) => l.replace(/\s+$/, "")).join("\n");

function compare(cols: number, rows: number, input: Input, target: number) {
  const mb = input.chunks.reduce((n, c) => n + c.length, 0) / (1 << 20);
  const oursMs: number[] = [];
  const xtermMs: number[] = [];
  let a: string[] = [];
  let b: string[] = [];
  for (let i = 0; i < RUNS; i++) {
    // Alternate who goes first so neither always runs on a warmer heap.
    const first = i % 2 === 0;
    const x = first ? time(() => xterm(cols, rows), input) : null;
    const o = time(() => ours(cols, rows), input);
    const y = x ?? time(() => xterm(cols, rows), input);
    oursMs.push(o.ms);
    xtermMs.push(y.ms);
    a = o.screen;
    b = y.screen;
  }
  const ratio = median(xtermMs) / median(oursMs);
  const same = norm(a) === norm(b);
  const note = same
    ? "same screen"
    : input.name.includes("emoji")
      ? "screen differs (intended: emoji are two cells here)"
      : "SCREEN DIFFERS";
  console.log(
    `${`${cols}x${rows}`.padEnd(7)} ${input.name.padEnd(22)} ${mb.toFixed(1).padStart(4)} MiB  ours ${median(oursMs).toFixed(1).padStart(7)} ms  xterm ${median(xtermMs).toFixed(1).padStart(7)} ms  ratio ${ratio.toFixed(2)}x (target ${target.toFixed(1)}x) ${ratio >= target ? "ok" : "BELOW"}  ${note}`,
  );
  if (!same && process.env.BENCH_DIFF) {
    for (let i = 0; i < rows; i++)
      if (a[i].trimEnd() !== b[i].trimEnd()) console.log(` ours : ${a[i]}\n xterm: ${b[i]}`);
  }
  return ratio;
}

// Heap after a full scrollback, each terminal measured in a fresh process so
// neither sees the other's garbage (array buffers are freed lazily).
function heapOf(which: string, cols: number, rows: number, fill: string): number {
  const gc = (globalThis as { gc?: () => void }).gc!;
  const make = which === "ours" ? ours : xterm;
  const cell = fill === "marks" ? "e\u0301" : "x";
  const text = (cell.repeat(cols - 2) + "\r\n").repeat(SCROLLBACK + rows + 10);
  gc();
  const before = process.memoryUsage();
  const peer = make(cols, rows);
  for (let i = 0; i < text.length; i += 8192) peer.write(text.slice(i, i + 8192));
  gc();
  const after = process.memoryUsage();
  peer.screen();
  return after.heapUsed + after.arrayBuffers - (before.heapUsed + before.arrayBuffers);
}

/** Heap of each terminal after a full scrollback of `fill` ("plain" or "marks"). */
function heap(cols: number, rows: number, fill: string, target: number) {
  const run = (which: string) =>
    Number(
      execFileSync(
        process.execPath,
        ["--expose-gc", __filename, "heap", which, String(cols), String(rows), fill],
        { encoding: "utf8" },
      ),
    );
  const o = run("ours");
  const x = run("xterm");
  const mib = (n: number) => (n / (1 << 20)).toFixed(1);
  const what = fill === "marks" ? "of letters with combining marks" : "";
  console.log(
    `heap after a full scrollback ${what} at ${cols}x${rows}: ours ${mib(o)} MiB, xterm ${mib(x)} MiB, ratio ${(o / x).toFixed(2)} (target at most ${target.toFixed(2)}) ${o <= x * target ? "ok" : "ABOVE"}`.replace(
      "  ",
      " ",
    ),
  );
}

function main() {
  console.log(
    `TerminalEmulator vs @xterm/headless, median of ${RUNS} runs, scrollback ${SCROLLBACK}`,
  );
  for (const [cols, rows] of ONLY === "heap"
    ? []
    : [
        [80, 24],
        [200, 50],
      ]) {
    compare(cols, rows, plain(cols), TARGET);
    compare(cols, rows, sgr(cols), TARGET);
    compare(cols, rows, tui(cols, rows), TARGET);
    compare(cols, rows, tmuxRegion(cols, rows), TARGET);
    compare(cols, rows, cjkEmoji(cols), TARGET);
    compare(cols, rows, smallWrites(), TARGET);
    compare(cols, rows, scrollbackClears(cols), TARGET);
  }
  heap(200, 50, "plain", 0.8);
  heap(200, 50, "marks", 1.2);
}

if (process.argv[2] === "heap") {
  const [, , , which, cols, rows, fill] = process.argv;
  console.log(heapOf(which, Number(cols), Number(rows), fill));
} else main();

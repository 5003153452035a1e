// Runs inside the application's web view (injected by webview.mjs): our
// TerminalView against xterm.js with its DOM renderer, same fonts, geometry
// and bytes. Exposes window.__terminalBench.
import { Terminal } from "@xterm/xterm";
import xtermCss from "@xterm/xterm/css/xterm.css";
import { createRef } from "react";
import { createRoot } from "react-dom/client";
import { flushSync } from "react-dom";
import { TerminalEmulator } from "../../ui/src/terminal/model/emulator";
import { RowRenderer } from "../../ui/src/terminal/view/renderer";
import { TerminalView, type TerminalHandle } from "../../ui/src/terminal/view/TerminalView";
import { terminalFontStack } from "../../ui/src/terminal/view/font";
import { plain, sgr, tui } from "./inputs";

const FONT = terminalFontStack("JetBrains Mono");
const nextFrame = () => new Promise<void>((r) => requestAnimationFrame(() => r()));
const rowText = (r: Element) => r.textContent!.replace(/\u00a0/g, " ").trimEnd();
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function cellWidth(): number {
  const probe = document.createElement("span");
  probe.style.cssText = `position:absolute;visibility:hidden;white-space:pre;font:13px ${FONT};`;
  probe.textContent = "M".repeat(20);
  document.body.appendChild(probe);
  const w = probe.getBoundingClientRect().width / 20;
  probe.remove();
  return w;
}

function stage(cols: number, rows: number): HTMLDivElement {
  document.getElementById("terminal-bench")?.remove();
  const box = document.createElement("div");
  box.id = "terminal-bench";
  box.style.cssText = `position:fixed;left:0;top:0;z-index:99999;background:#0a0a0a;width:${Math.ceil(cols * cellWidth()) + 1}px;height:${rows * 16}px;`;
  document.body.appendChild(box);
  return box;
}

let styled = false;
function xtermStyles() {
  if (styled) return;
  const style = document.createElement("style");
  style.textContent = xtermCss;
  document.head.appendChild(style);
  styled = true;
}

function makeXterm(cols: number, rows: number): Terminal {
  xtermStyles();
  const term = new Terminal({
    cols,
    rows,
    scrollback: 5000,
    fontFamily: FONT,
    fontSize: 13,
  });
  term.open(stage(cols, rows));
  return term;
}

function input(kind: string, cols: number, rows: number, mib: number): string[] {
  const make = kind === "sgr" ? sgr : kind === "tui" ? () => tui(cols, rows) : plain;
  const one = make(cols).chunks.join("");
  let text = one;
  while (text.length < mib * (1 << 20)) text += one;
  text = text.slice(0, mib * (1 << 20));
  const chunks: string[] = [];
  for (let i = 0; i < text.length; i += 8192) chunks.push(text.slice(i, i + 8192));
  return chunks;
}

// Chunks arrive one per task, as session output events do.
function deliver(chunks: string[], write: (c: string) => void): Promise<void> {
  const channel = new MessageChannel();
  let i = 0;
  return new Promise((done) => {
    channel.port1.onmessage = () => {
      write(chunks[i++]);
      if (i < chunks.length) channel.port2.postMessage(0);
      else done();
    };
    channel.port2.postMessage(0);
  });
}

async function throughputOurs(chunks: string[], cols: number, rows: number) {
  const box = stage(cols, rows);
  const ref = createRef<TerminalHandle>();
  const root = createRoot(box);
  flushSync(() => root.render(<TerminalView ref={ref} />));
  await nextFrame();
  await nextFrame();
  const size = ref.current!.fit();
  const start = performance.now();
  await deliver(chunks, (c) => ref.current!.write(c));
  await nextFrame(); // the view's own frame draws what is left
  void box.offsetHeight;
  const ms = performance.now() - start;
  const text = Array.from(box.querySelector(".cursor-text")!.children).map(rowText);
  root.unmount();
  return { ms, size, text };
}

async function throughputXterm(chunks: string[], cols: number, rows: number) {
  const term = makeXterm(cols, rows);
  await nextFrame();
  const start = performance.now();
  let parsed!: () => void;
  const allParsed = new Promise<void>((r) => (parsed = r));
  await deliver(chunks, (c) => term.write(c));
  term.write("", () => parsed());
  await allParsed;
  // Its renderer draws on the next frame; two frames bound the wait.
  await new Promise<void>((r) => {
    const d = term.onRender(() => {
      d.dispose();
      r();
    });
    nextFrame()
      .then(nextFrame)
      .then(() => {
        d.dispose();
        r();
      });
  });
  void term.element!.offsetHeight;
  const ms = performance.now() - start;
  const rowsEl = term.element!.querySelector(".xterm-rows")!;
  const text = Array.from(rowsEl.children).map(rowText);
  term.dispose();
  return { ms, size: { cols: term.cols, rows: term.rows }, text };
}

// One full redraw: every row changes; parse, draw and layout are timed together.
function frames(cols: number, rows: number, n: number): string[] {
  return Array.from({ length: n }, (_, k) => {
    let f = "\x1b[H";
    for (let r = 0; r < rows; r++) {
      f +=
        `\x1b[${r + 1};1H\x1b[${31 + ((r + k) % 7)}m` +
        `row ${r} frame ${k} `.repeat(cols).slice(0, cols - 1);
    }
    return f + "\x1b[0m";
  });
}

async function redrawOurs(cols: number, rows: number, n: number) {
  const box = stage(cols, rows);
  box.style.font = `13px ${FONT}`;
  box.style.lineHeight = "16px";
  const layer = document.createElement("div");
  layer.className = "cursor-text";
  layer.style.cssText = "position:absolute;inset:0;white-space:pre;color:#d4d4d4;";
  box.appendChild(layer);
  const emu = new TerminalEmulator(cols, rows);
  const renderer = new RowRenderer(layer);
  const cw = cellWidth();
  const times: number[] = [];
  for (const f of frames(cols, rows, n)) {
    await nextFrame();
    const start = performance.now();
    emu.write(f);
    renderer.render(emu.getViewportLines(), cw);
    void layer.offsetHeight;
    times.push(performance.now() - start);
  }
  return median(times);
}

async function redrawXterm(cols: number, rows: number, n: number) {
  const term = makeXterm(cols, rows);
  const core = (term as unknown as { _core: Record<string, any> })._core; // eslint-disable-line
  await nextFrame();
  const times: number[] = [];
  for (const f of frames(cols, rows, n)) {
    await nextFrame();
    const start = performance.now();
    core._writeBuffer.writeSync(f);
    core._renderService._renderRows(0, rows - 1);
    void term.element!.offsetHeight;
    times.push(performance.now() - start);
  }
  term.dispose();
  return median(times);
}

declare global {
  interface Window {
    __terminalBench: unknown;
  }
}

const inputs = new Map<string, string[]>();

window.__terminalBench = {
  // One round, who goes first alternating with the round's number; the
  // caller takes the median of several.
  async throughputRound(kind: string, cols: number, rows: number, mib: number, round: number) {
    const key = `${kind}:${cols}x${rows}:${mib}`;
    if (!inputs.has(key)) inputs.set(key, input(kind, cols, rows, mib));
    const chunks = inputs.get(key)!;
    const x1 = round % 2 === 0 ? await throughputXterm(chunks, cols, rows) : null;
    const o = await throughputOurs(chunks, cols, rows);
    const x = x1 ?? (await throughputXterm(chunks, cols, rows));
    return {
      ours: o.ms,
      xterm: x.ms,
      same: o.text.join("\n") === x.text.join("\n"),
      oursSize: o.size,
      xtermSize: x.size,
    };
  },
  async redraw(cols: number, rows: number, n: number) {
    const x = await redrawXterm(cols, rows, n);
    const o = await redrawOurs(cols, rows, n);
    return { ours: o, xterm: x };
  },
};

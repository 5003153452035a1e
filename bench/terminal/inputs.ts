// Deterministic benchmark inputs: the same bytes for both terminals on every run.

function rng(seed: number) {
  return () => {
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const WORDS =
  "the quick brown fox jumps over lazy dog build test commit agent tmux session window pane output error warning info debug trace".split(
    " ",
  );

function words(next: () => number, width: number): string {
  let s = "";
  while (s.length < width - 12) s += WORDS[Math.floor(next() * WORDS.length)] + " ";
  return s;
}

export interface Input {
  name: string;
  /** Chunks written one write call each. */
  chunks: string[];
}

const TARGET = 4 << 20; // about 4 MiB of text per input

function chunked(text: string, size = 8192): string[] {
  const out: string[] = [];
  for (let i = 0; i < text.length; i += size) out.push(text.slice(i, i + size));
  return out;
}

export function plain(cols: number): Input {
  const next = rng(1);
  const parts: string[] = [];
  let n = 0;
  while (n < TARGET) {
    const line = words(next, cols) + "\r\n";
    parts.push(line);
    n += line.length;
  }
  return { name: "plain text", chunks: chunked(parts.join("")) };
}

export function sgr(cols: number): Input {
  const next = rng(2);
  const parts: string[] = [];
  let n = 0;
  while (n < TARGET) {
    let line = "";
    let visible = 0;
    while (visible < cols - 14) {
      const w = WORDS[Math.floor(next() * WORDS.length)];
      const r = next();
      const style =
        r < 0.3
          ? `\x1b[${31 + Math.floor(next() * 7)}m`
          : r < 0.5
            ? `\x1b[1;38;5;${Math.floor(next() * 256)}m`
            : r < 0.65
              ? `\x1b[38;2;${Math.floor(next() * 256)};${Math.floor(next() * 256)};99m`
              : r < 0.8
                ? `\x1b[4;48;5;${Math.floor(next() * 256)}m`
                : "";
      line += style + w + "\x1b[0m ";
      visible += w.length + 1;
    }
    line += "\r\n";
    parts.push(line);
    n += line.length;
  }
  return { name: "SGR-heavy text", chunks: chunked(parts.join("")) };
}

/** Full-screen redraws as a TUI (htop, vim) sends them. */
export function tui(cols: number, rows: number): Input {
  const next = rng(3);
  const frames: string[] = [];
  let n = 0;
  while (n < TARGET) {
    let f = "\x1b[?25l\x1b[H";
    for (let r = 0; r < rows; r++) {
      f += `\x1b[${r + 1};1H\x1b[${r % 2 ? "44" : "0"};${30 + (r % 8)}m`;
      f +=
        words(next, cols)
          .padEnd(cols - 1)
          .slice(0, cols - 1) + "\x1b[K";
    }
    f += "\x1b[0m\x1b[?25h";
    frames.push(f);
    n += f.length;
  }
  return { name: "full-screen redraws", chunks: frames };
}

/** tmux scrolling one pane inside a region, keeping a status line below it. */
export function tmuxRegion(cols: number, rows: number): Input {
  const next = rng(4);
  const parts: string[] = [];
  let n = 0;
  let i = 0;
  while (n < TARGET) {
    let s = `\x1b[1;${rows - 1}r\x1b[${rows - 1};1H`;
    for (let k = 0; k < 8; k++) s += "\n\r" + words(next, cols).slice(0, cols) + "\x1b[K";
    s += `\x1b[r\x1b[${rows};1H\x1b[42;30m[0] ${i++} bash*` + " ".repeat(cols - 20) + "\x1b[0m";
    parts.push(s);
    n += s.length;
  }
  return { name: "tmux region scrolling", chunks: chunked(parts.join("")) };
}

export function cjkEmoji(cols: number): Input {
  const next = rng(5);
  const glyphs = "日本語の文字列を表示するテスト漢字かなカナ한국어中文字符😀🚀✨🎉".match(/./gu)!;
  const parts: string[] = [];
  let n = 0;
  while (n < TARGET / 2) {
    let line = "";
    let width = 0;
    while (width < cols - 4) {
      const g = glyphs[Math.floor(next() * glyphs.length)];
      line += g;
      width += 2;
      if (next() < 0.2) {
        line += " ";
        width++;
      }
    }
    line += "\r\n";
    parts.push(line);
    n += line.length;
  }
  return { name: "CJK and emoji", chunks: chunked(parts.join("")) };
}

/** Keystroke echo and prompt updates: many writes of a few characters. */
export function smallWrites(): Input {
  const next = rng(6);
  const chunks: string[] = [];
  for (let i = 0; i < 200_000; i++) {
    const r = next();
    if (r < 0.05) chunks.push("\r\n$ ");
    else if (r < 0.1) chunks.push("\b\x1b[K");
    else if (r < 0.15) chunks.push("\x1b[32mok\x1b[0m");
    else chunks.push(WORDS[Math.floor(next() * WORDS.length)][0]);
  }
  return { name: "many small writes", chunks };
}

/** Scrollback clears (ED 3, as `clear` sends) between bursts of a few lines. */
export function scrollbackClears(cols: number): Input {
  const next = rng(7);
  const parts: string[] = [];
  let n = 0;
  while (n < TARGET / 4) {
    let s = "";
    for (let k = 0; k < 3; k++) s += words(next, cols).slice(0, cols) + "\r\n";
    s += "\x1b[H\x1b[2J\x1b[3J";
    parts.push(s);
    n += s.length;
  }
  return { name: "scrollback clears", chunks: chunked(parts.join("")) };
}

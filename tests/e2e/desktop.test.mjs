// The application as it looks on a Linux desktop: Japanese in the page, in the
// message dialogs and in the terminal; lines and boxes that join; dark native
// controls; the page's strip as the window's title bar, driven by real X input.
// The Japanese font is the desktop's Noto Sans CJK (fonts-noto-cjk, installed
// by scripts/deps.sh): the dialogs and the notification daemon draw with it.
//
// PLOVRIN_SCREENSHOTS=dir saves the screenshots the README shows.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { startApp, waitFor } from "./harness.mjs";
import { privateTmux } from "../support/tmux.mjs";

const {
  dir: tmuxDir,
  tmux,
  stop: stopTmux,
} = privateTmux("plovrin-e2e-desktop-", { env: { LANG: "C.UTF-8" }, args: ["-u"] });
const shots = process.env.PLOVRIN_SCREENSHOTS;

// A box whose rows hold Japanese, the agents' symbols and an emoji: each row
// is 8 cells wide, so the right edge stands in one column.
const BOX = ["┌──────┐", "│日本語│", "│⏺ ✻ ⠋ │", "│😀 ⎿  │", "└──────┘"];
// Below it, what an agent prints.
const TRANSCRIPT = [
  "",
  "╭──────────────────────────────────────────╮",
  "│ ✻ Welcome to Claude Code!                │",
  "╰──────────────────────────────────────────╯",
  "> README を日本語で要約して",
  "⏺ README を読みました。",
  "  ⎿  Read README.md (120 lines)",
  "⏺ Orvella は SSH 先と手元の tmux セッションを一つの画面で扱うアプリです 🚀",
  "✶ Thinking… ▐▛███▜▌ ░▒▓",
];
const CONFIRMATIONS = [
  'tmux ウィンドウ "bash" を kill しますか？',
  'tmux セッション "agent" を kill しますか？すべてのウィンドウが終了します。',
  '"bash" を閉じますか？',
  "agent を削除しますか？",
  "このトークンを失効させますか？\n貼り付け済みの hooks 設定はこのトークンで POST 不能になります。",
];
// The bodies of the hook notifications, which the desktop's notification
// daemon draws with the same fonts.
const NOTIFICATIONS = ["処理が完了しました", "サブエージェントが完了しました", "確認が必要です"];

let app;
let win;
before(async () => {
  const script = join(tmuxDir, "box.sh");
  const lines = [...BOX, ...TRANSCRIPT].map((l) => `'${l}'`).join(" ");
  writeFileSync(script, `printf '%s\\n' ${lines}\nexec sh\n`);
  tmux("new-session", "-d", "-s", "agent", "-x", "100", "-y", "30", `sh ${script}`);
  app = await startApp({ env: { TMUX_TMPDIR: tmuxDir, LANG: "C.UTF-8" } });
  await app.session.run(() => localStorage.setItem("language_pref", "ja"));
  await app.session.refresh();
  await passRoot();
  win = await waitFor("the window", () =>
    app.x("xdotool", "search", "--onlyvisible", "--name", "^Orvella$").trim(),
  );
});
after(async () => {
  await app?.stop();
  stopTmux();
});

// No relay runs here (or the user's own does): past sign-in either way.
const passRoot = () =>
  app.session.waitFor("the routes", () => {
    const button = [...document.querySelectorAll("button")].find((b) =>
      /without hooks/i.test(b.textContent),
    );
    button?.click();
    return !!document.querySelector('[data-testid="workspace"]');
  });

function windowGeometry(id = win) {
  const text = app.x("xdotool", "getwindowgeometry", id);
  const [, x, y] = text.match(/Position: (-?\d+),(-?\d+)/).map(Number);
  const [, w, h] = text.match(/Geometry: (\d+)x(\d+)/).map(Number);
  return { x, y, w, h };
}

/** What the screen shows of a window, as PNG (grown by a margin on each side). */
function capture(id = win, margin = 0) {
  const { x, y, w, h } = windowGeometry(id);
  const crop = `${w + 2 * margin}x${h + 2 * margin}+${Math.max(0, x - margin)}+${Math.max(0, y - margin)}`;
  return execFileSync("import", ["-window", "root", "-crop", crop, "png:-"], {
    env: app.env,
    maxBuffer: 64 << 20,
  });
}

function save(name, id = win, margin = 0) {
  if (shots) writeFileSync(join(shots, name), capture(id, margin));
}

/** The window on the screen as grey levels: at(x, y) in the page's CSS pixels (its scale is 1). */
async function grey() {
  const { w, h } = windowGeometry();
  const inner = await app.session.run(() => window.innerWidth);
  const border = (w - inner) / 2; // the frame GTK draws around the page
  const raw = execFileSync("convert", ["png:-", "-colorspace", "Gray", "-depth", "8", "gray:-"], {
    input: capture(),
    maxBuffer: 64 << 20,
  });
  assert.equal(raw.length, w * h);
  return { at: (x, y) => raw[Math.round(y + border) * w + Math.round(x + border)] };
}

/**
 * The characters under `selector` that draw as the font's missing glyph: each
 * is drawn with its element's font and compared with U+FFFF, which no font has.
 */
const missingGlyphs = (selector, extra = []) =>
  app.session.run(
    (selector, extra) => {
      const canvas = document.createElement("canvas");
      canvas.width = canvas.height = 48;
      const ctx = canvas.getContext("2d", { willReadFrequently: true });
      const draw = (ch, font) => {
        ctx.clearRect(0, 0, 48, 48);
        ctx.font = font;
        ctx.textBaseline = "top";
        ctx.fillText(ch, 4, 4);
        return ctx.getImageData(0, 0, 48, 48).data.join();
      };
      const wanted = new Map();
      const add = (text, family, weight) => {
        for (const ch of text)
          if (ch.codePointAt(0) > 0x7f && !/\s/.test(ch))
            wanted.set(`${ch}|${family}|${weight}`, [ch, family, weight]);
      };
      const root = document.querySelector(selector);
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let node; (node = walker.nextNode());) {
        const style = getComputedStyle(node.parentElement);
        add(node.textContent, style.fontFamily, style.fontWeight);
      }
      for (const text of extra) add(text, "sans-serif", "400");
      const missing = [];
      const tofu = new Map();
      for (const [ch, family, weight] of wanted.values()) {
        const font = `${weight} 32px ${family}`;
        if (!tofu.has(font)) tofu.set(font, [draw("\uffff", font), draw("", font)]);
        const drawn = draw(ch, font);
        if (tofu.get(font).includes(drawn)) missing.push(ch);
      }
      return { checked: wanted.size, missing: [...new Set(missing)] };
    },
    selector,
    extra,
  );

test("the desktop has the Japanese, emoji and symbol fonts the set-up installs", () => {
  const families = execFileSync("fc-list", [":", "family"], { encoding: "utf8" });
  for (const family of ["Noto Sans CJK JP", "Noto Sans Mono CJK JP", "Noto Color Emoji", "Symbola"])
    assert.ok(families.includes(family), `${family} is missing: run scripts/deps.sh`);
});

test("the hooks page and the confirmations draw every Japanese character", async () => {
  await app.session.navigate("orvella://app/settings/hooks");
  await passRoot();
  await app.session.waitFor(
    "the hooks page",
    () => !!document.querySelector('[data-testid="screen-hooks"]'),
  );
  const note = await app.session.run(
    () => document.querySelector('[aria-label="recent events"] p').textContent,
  );
  assert.equal(
    note,
    "Claude Code から受信した直近 50 件。新着が来るとデスクトップの通知も発火します。",
  );
  save("hooks.png");
  const page = await missingGlyphs('[data-testid="workspace"]', CONFIRMATIONS);
  assert.ok(page.checked > 60, `only ${page.checked} characters checked`);
  assert.deepEqual(page.missing, []);

  // The confirmations are GTK message dialogs: Pango, on this display, finds
  // a glyph for every character (and for the notifications' texts).
  const helper = join(tmuxDir, "unknown_glyphs");
  const flags = execFileSync("pkg-config", ["--cflags", "--libs", "gtk+-3.0"], {
    encoding: "utf8",
  });
  execFileSync("cc", [
    "-o",
    helper,
    join(import.meta.dirname, "helpers/unknown_glyphs.c"),
    ...flags.trim().split(/\s+/),
  ]);
  const native = [...CONFIRMATIONS, ...NOTIFICATIONS];
  const unknown = app
    .x(helper, ...native, "\uffff")
    .trim()
    .split("\n")
    .map(Number);
  assert.deepEqual(unknown, [...native.map(() => 0), 1]);

  // One of them, as the user sees it.
  await app.session.run((text) => {
    window.__answer = null;
    window.__PLOVRIN__
      .invoke("plugin:dialog|message", {
        message: text,
        title: "Kill Window",
        kind: "warning",
        buttons: "OkCancel",
      })
      .then((a) => (window.__answer = a));
  }, CONFIRMATIONS[0]);
  const dialog = await waitFor("the dialog", () =>
    app.x("xdotool", "search", "--onlyvisible", "--name", "^Kill Window$").trim(),
  );
  save("confirmation.png", dialog, 60);
  app.x("xdotool", "windowactivate", "--sync", dialog, "key", "Escape");
  assert.equal(await app.session.waitFor("the answer", () => window.__answer), "Cancel");
});

test("form controls follow the dark theme", async () => {
  await app.session.navigate("orvella://app/settings/servers");
  await passRoot();
  const port = await app.session.waitFor("the port field", () => {
    [...document.querySelectorAll("button")]
      .find((b) => b.textContent.includes("サーバーを追加"))
      ?.click();
    const input = document.querySelector('input[type="number"]');
    if (!input) return null;
    const r = input.getBoundingClientRect();
    return { x: r.right, y: r.top + r.height / 2, scheme: getComputedStyle(input).colorScheme };
  });
  assert.equal(port.scheme, "dark");
  // The spin button at the field's right end is not drawn light.
  await app.session.run(() => document.querySelector('input[type="number"]').focus());
  const { at } = await grey();
  for (let dx = 4; dx <= 14; dx += 2)
    assert.ok(at(port.x - dx, port.y) < 110, `bright pixel ${dx}px inside the field's end`);
});

test("box lines join across rows and columns, and the right edge stays in its column", async () => {
  await app.session.navigate("orvella://app/index.html");
  await passRoot();
  await app.session.waitFor("the session in the sidebar", () => {
    const item = [...document.querySelectorAll('[data-testid="sidebar"] *')].find(
      (e) => e.children.length === 0 && e.textContent.trim() === "agent",
    );
    item?.click();
    return !!item;
  });
  await app.session.waitFor("the box drawn", () =>
    [...(document.querySelector(".cursor-text")?.children ?? [])].some((r) =>
      r.textContent.includes("└"),
    ),
  );
  save("workspace.png");
  const missing = await missingGlyphs(".cursor-text");
  assert.deepEqual(
    missing.missing.filter((ch) => !/[\u2500-\u259f\u2800-\u28ff]/.test(ch)),
    [],
  );

  for (const font of ["JetBrains Mono", "ui-monospace"]) {
    await app.session.run(async (font) => {
      localStorage.setItem("terminal_font", font);
      window.dispatchEvent(new Event("terminal-font-change"));
      for (let i = 0; i < 3; i++) await new Promise((r) => requestAnimationFrame(r));
    }, font);
    // The box's place: its first cell, the cell width and the row height.
    const box = await waitFor("the box's geometry", () =>
      app.session.run((font) => {
        if (
          !getComputedStyle(document.querySelector(".terminal-surface")).fontFamily.includes(font)
        )
          return null;
        const rows = [...document.querySelector(".cursor-text").children];
        const top = rows.find((r) => r.textContent.startsWith("┌")).getBoundingClientRect();
        const cell = parseFloat(
          document.querySelector('[data-testid="terminal-cursor"]').style.width,
        );
        return { left: top.left, top: top.top, cell, row: top.height };
      }, font),
    );
    const { at } = await grey();
    // A pixel of a line: near the brightness of the line's own colour (a
    // partly covered pixel row, where glyphs of two rows fail to meet, is not).
    const lit = (x, y, dx, dy) => {
      let max = 0;
      for (let i = -dx; i <= dx; i++)
        for (let j = -dy; j <= dy; j++) max = Math.max(max, at(x + i, y + j));
      return max > 170;
    };
    const half = box.row / 2;
    // Down both sides, through every row join.
    for (const col of [0, 7]) {
      const x = box.left + (col + 0.5) * box.cell;
      for (let y = box.top + half; y < box.top + 4 * box.row + half; y++)
        assert.ok(lit(x, y, 1, 0), `${font}: gap in column ${col} at y ${y - box.top}`);
    }
    // Along the top and the bottom, through every column join.
    for (const row of [0, 4]) {
      const y = box.top + row * box.row + half;
      for (let x = box.left + box.cell / 2; x <= box.left + 7.5 * box.cell; x++)
        assert.ok(lit(x, y, 0, 1), `${font}: gap in row ${row} at x ${x - box.left}`);
    }
  }
});

test("the page's strip is the title bar: it moves, maximises, minimises and closes the window", async () => {
  // No bar of the window manager's.
  assert.match(app.x("xprop", "-id", win, "_MOTIF_WM_HINTS"), /= 0x2, 0x0, 0x0/);
  app.x("xdotool", "windowmove", "--sync", win, "100", "100");
  const geometry = () => windowGeometry();
  const page = await app.session.run(() => {
    const strip = document.querySelector('[data-testid="drag-strip"]').getBoundingClientRect();
    return { width: window.innerWidth, strip: { x: strip.width / 2 - 200, y: strip.height / 2 } };
  });
  // The page sits inside the frame GTK draws around it.
  const border = (geometry().w - page.width) / 2;
  const onWindow = ({ x, y }) => [
    "--window",
    win,
    String(Math.round(x + border)),
    String(Math.round(y + border)),
  ];

  const start = geometry();
  app.x("xdotool", "mousemove", ...onWindow(page.strip));
  app.x("xdotool", "mousedown", "1");
  for (const step of [10, 60, 150])
    app.x("xdotool", "mousemove", ...onWindow({ x: page.strip.x + step, y: page.strip.y + step }));
  app.x("xdotool", "mouseup", "1");
  await waitFor("the window to move", () => {
    const now = geometry();
    return now.x - start.x > 100 && now.y - start.y > 100;
  });

  const maximized = () =>
    app.session.run(() => window.__PLOVRIN__.invoke("plugin:window|is_maximized"));
  const doubleClickStrip = () =>
    app.x(
      "xdotool",
      "mousemove",
      ...onWindow(page.strip),
      "click",
      "--repeat",
      "2",
      "--delay",
      "80",
      "1",
    );
  doubleClickStrip();
  await waitFor("maximised", maximized);
  doubleClickStrip();
  await waitFor("restored", async () => !(await maximized()));

  const state = () => app.x("xprop", "-id", win, "WM_STATE");
  const buttons = await app.session.run(() => {
    const at = (name) => {
      const r = document.querySelector(`[data-testid="window-${name}"]`).getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    };
    return { minimize: at("minimize"), close: at("close") };
  });
  app.x("xdotool", "mousemove", ...onWindow(buttons.minimize), "click", "1");
  await waitFor("minimised", () => /Iconic/.test(state()));
  app.x("xdotool", "windowactivate", "--sync", win);
  await waitFor("shown again", () => /Normal/.test(state()));

  // Close asks as the desktop's own button does: the active tab goes first,
  // then the window.
  const openTabs = () =>
    app.session.run(() => document.querySelectorAll('[data-testid="tab"]').length);
  const before = await openTabs();
  assert.ok(before > 0);
  app.x("xdotool", "mousemove", ...onWindow(buttons.close), "click", "1");
  await waitFor("the tab closed", async () => (await openTabs()) < before);
  app.x("xdotool", "mousemove", ...onWindow(buttons.close), "click", "1");
  await waitFor("the window hidden", () => /IsUnMapped/.test(app.x("xwininfo", "-id", win)));
});

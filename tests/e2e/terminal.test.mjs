// The terminal as a person uses it on Linux: real X input (xdotool) into a
// local bash tab, the X clipboard filled and read with xclip.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { startApp, waitFor } from "./harness.mjs";
import { screenRows, withoutHooks } from "./helpers/page.mjs";
import { privateTmux } from "../support/tmux.mjs";

// A local tmux session puts the local group, with its new-shell button, in the sidebar.
const { dir: work, tmux, stop: stopTmux } = privateTmux("plovrin-e2e-term-");
let app;
let win;
const owners = [];

before(async () => {
  tmux("new-session", "-d", "-s", "side", "sh");
  app = await startApp({ env: { SHELL: "/bin/bash", TMUX_TMPDIR: work } });
  await withoutHooks(app);
  await app.session.waitFor("a local shell", () => {
    const button = document.querySelector('button[aria-label="New local shell"]');
    button?.click();
    return !!button;
  });
  win = await waitFor(
    "the window",
    () => app.x("xdotool", "search", "--onlyvisible", "--name", "Orvella").trim().split("\n")[0],
  );
  app.x("xdotool", "windowactivate", "--sync", win);
  await waitFor("the prompt", async () => (await rows()).some((r) => /[$#]$/.test(r)));
});

after(async () => {
  for (const owner of owners) owner.kill();
  await app?.stop();
  stopTmux();
});

const rows = () => screenRows(app);
const shown = (what) =>
  waitFor(`"${what}" on screen`, async () => (await rows()).some((r) => r.includes(what)));

// XTest input (no --window: WebKitGTK ignores sent events), the window active.
const key = (...names) => app.x("xdotool", "key", "--clearmodifiers", ...names);
const type = (text) => app.x("xdotool", "type", "--delay", "10", text);
const line = async (text) => {
  type(text);
  key("Return");
};

/** Puts a file on the X clipboard as `mime`; xclip serves it until another owner comes. */
async function clipboard(bytes, mime) {
  const file = join(work, `clip-${owners.length}`);
  writeFileSync(file, bytes);
  const owner = spawn("xclip", ["-quiet", "-selection", "clipboard", "-t", mime, "-i", file], {
    env: app.env,
    stdio: "ignore",
  });
  owners.push(owner);
  await waitFor("the clipboard owner", () => xclipOut("TARGETS").includes(mime));
}
const xclipOut = (target) =>
  execFileSync("xclip", ["-o", "-selection", "clipboard", "-t", target], {
    env: app.env,
    encoding: "utf8",
    timeout: 3000,
  });

test("multi-line paste at a bash prompt is bracketed: nothing runs before Enter (Ctrl+Shift+V)", async () => {
  const [one, two] = [join(work, "ran-1"), join(work, "ran-2")];
  await clipboard(`touch ${one}\ntouch ${two}\n`, "UTF8_STRING");
  key("ctrl+shift+v");
  await shown(`touch ${two}`);
  // Unbracketed, bash would have run the first line on its own line end.
  assert.equal(existsSync(one), false);
  key("Return");
  await waitFor("both lines run", () => existsSync(one) && existsSync(two));
});

test("Shift+Insert pastes; Ctrl+V reaches the program as 0x16", async () => {
  await clipboard("echo shift-insert-$((6*7))", "UTF8_STRING");
  key("shift+Insert");
  await shown("echo shift-insert-$((6*7))");
  key("Return");
  await shown("shift-insert-42");
  await line("read -rsn1 k; printf 'code=%d\\n' \"'$k\"");
  await waitFor("read waiting", async () => (await rows()).some((r) => r.endsWith('"\'$k"')));
  key("ctrl+v");
  await shown("code=22");
});

test("a mouse drag selects, Ctrl+Shift+C copies it (no-break spaces kept), a click focuses", async () => {
  await line("printf 'copy-src a\\302\\240b  end\\n'");
  await shown("copy-src a b  end");
  const box = await app.session.run(() => {
    const row = [...document.querySelector(".cursor-text").children].find((r) =>
      r.textContent.startsWith("copy-src"),
    );
    const r = row.getBoundingClientRect();
    const cell = r.width / row.textContent.length;
    return {
      x: r.left + 2,
      y: r.top + r.height / 2,
      end: r.left + cell * 17 - 2,
    };
  });
  await dragSelect([box.x, box.y], [box.x + 40, box.y], [box.end, box.y]);
  // The release and its click leave the selection standing.
  key("ctrl+shift+c");
  await waitFor("the copied text", () => xclipOut("UTF8_STRING") === "copy-src a\u00a0b  end");
  assert.equal(await app.session.run(() => window.getSelection().toString()), "");
  // Ctrl+C with a selection copies too, and does not interrupt.
  await dragSelect([box.x, box.y], [box.x + 60, box.y]);
  key("ctrl+c");
  await waitFor("the second copy", () => xclipOut("UTF8_STRING").startsWith("copy-src"));
  // A click without a drag gives the terminal the keys.
  app.x("xdotool", "click", "1");
  await line("echo after-$((1+1))-click");
  await shown("after-2-click");
});

/** Page coordinates as the window's (the frame GTK draws around the page). */
async function onWindow(x, y) {
  const inner = await app.session.run(() => window.innerWidth);
  const [, w] = app.x("xdotool", "getwindowgeometry", win).match(/Geometry: (\d+)x/);
  const border = (Number(w) - inner) / 2;
  return [String(Math.round(x + border)), String(Math.round(y + border))];
}
/**
 * Presses the real pointer at the first page point, moves it through the
 * others and lets go at the last; then waits for the page's selection.
 */
async function dragSelect(...points) {
  const [first, ...rest] = await Promise.all(points.map(([x, y]) => onWindow(x, y)));
  app.x("xdotool", "mousemove", "--window", win, ...first);
  app.x("xdotool", "mousedown", "1");
  for (const point of rest) app.x("xdotool", "mousemove", "--window", win, ...point);
  app.x("xdotool", "mouseup", "1");
  await app.session.waitFor("a selection", () => window.getSelection().toString().length > 0);
}
/** The centre of the first element matching `selector` (with `text` when given). */
const centreOf = (selector, text = null) =>
  waitFor(selector, () =>
    app.session.run(
      (selector, text) => {
        const el = [...document.querySelectorAll(selector)].find(
          (e) => text === null || e.textContent.startsWith(text),
        );
        const r = el?.getBoundingClientRect();
        return r && [r.left + r.width / 2, r.top + r.height / 2];
      },
      selector,
      text,
    ),
  );
const visibleWindows = () =>
  app.x("xdotool", "search", "--onlyvisible", "--name", ".*").trim().split("\n");
const shots = process.env.PLOVRIN_SCREENSHOTS;
const saveScreen = (name) => {
  if (shots)
    writeFileSync(
      join(shots, name),
      execFileSync("import", ["-window", "root", "png:-"], { env: app.env, maxBuffer: 64 << 20 }),
    );
};

test("a right click gives the terminal's Copy and Paste, and the web view's own menu shows nowhere", async () => {
  const before = visibleWindows();
  await line("printf 'menu-src word\\n'");
  await shown("menu-src word");
  const row = await app.session.run(() => {
    const row = [...document.querySelector(".cursor-text").children].find((e) =>
      e.textContent.startsWith("menu-src"),
    );
    const r = row.getBoundingClientRect();
    return { x: r.left + 2, y: r.top + r.height / 2, cell: r.width / row.textContent.length };
  });
  // A drag over "menu-src", then a right click on it.
  const [x0, y0] = await onWindow(row.x, row.y);
  const [x1] = await onWindow(row.x + row.cell * 8 - 3, row.y);
  app.x("xdotool", "mousemove", "--window", win, x0, y0, "mousedown", "1");
  app.x("xdotool", "mousemove", "--window", win, String(Number(x0) + 20), y0);
  app.x("xdotool", "mousemove", "--window", win, x1, y0, "mouseup", "1");
  await app.session.waitFor("a selection", () => window.getSelection().toString() === "menu-src");
  app.x("xdotool", "click", "3");
  const items = await app.session.waitFor("the terminal's menu", () =>
    [...document.querySelectorAll('[data-testid="terminal-menu"] [role="menuitem"]')].map((i) => [
      i.firstChild.textContent,
      i.getAttribute("aria-disabled"),
    ]),
  );
  assert.deepEqual(items, [
    ["Copy", "false"],
    ["Paste", "false"],
  ]);
  await new Promise((r) => setTimeout(r, 1000));
  saveScreen("terminal-menu.png");
  assert.deepEqual(
    visibleWindows().filter((w) => !before.includes(w)),
    [],
    "no menu window of the web view",
  );
  app.x(
    "xdotool",
    "mousemove",
    "--window",
    win,
    ...(await onWindow(...(await centreOf('[role="menuitem"]', "Copy")))),
    "click",
    "1",
  );
  await waitFor("the copied text", () => xclipOut("UTF8_STRING") === "menu-src");
  assert.equal(
    await app.session.run(() => !!document.querySelector('[data-testid="terminal-menu"]')),
    false,
  );

  await clipboard("echo menu-paste-$((6*7))", "UTF8_STRING");
  app.x("xdotool", "mousemove", "--window", win, x0, y0, "click", "3");
  app.x(
    "xdotool",
    "mousemove",
    "--window",
    win,
    ...(await onWindow(...(await centreOf('[role="menuitem"]', "Paste")))),
    "click",
    "1",
  );
  await shown("echo menu-paste-$((6*7))");
  key("Return");
  await shown("menu-paste-42");

  // Elsewhere on the page (the sidebar's empty part) a right click shows nothing.
  const side = await app.session.run(() => {
    const r = document.querySelector('[data-testid="sidebar"]').getBoundingClientRect();
    return [r.left + r.width / 2, r.bottom - 40];
  });
  app.x("xdotool", "mousemove", "--window", win, ...(await onWindow(...side)), "click", "3");
  await new Promise((r) => setTimeout(r, 1500));
  saveScreen("sidebar-right-click.png");
  assert.deepEqual(
    visibleWindows().filter((w) => !before.includes(w)),
    [],
    "no menu window of the web view",
  );

  // A text field keeps the web view's editing menu (Cut, Copy, Paste...).
  const field = await app.session.run(() => {
    const input = document.createElement("input");
    input.id = "menu-field";
    input.value = "text";
    input.style.cssText = "position:fixed;left:300px;top:300px;width:200px;height:30px;z-index:99";
    document.body.appendChild(input);
    return [310, 315];
  });
  app.x("xdotool", "mousemove", "--window", win, ...(await onWindow(...field)), "click", "3");
  await waitFor("the text field's menu", () => visibleWindows().some((w) => !before.includes(w)));
  saveScreen("field-right-click.png");
  key("Escape");
  await waitFor("the menu closed", () => !visibleWindows().some((w) => !before.includes(w)));
  await app.session.run(() => document.getElementById("menu-field").remove());
  app.x("xdotool", "mousemove", "--window", win, x0, y0, "click", "1");
});

test("an image on the X clipboard pastes as its saved file's path (Shift+Insert)", async () => {
  const icon = readFileSync(join(import.meta.dirname, "../../icons/32x32.png"));
  // The web view cuts the image it hands the page at 1 MiB; a PNG reader
  // takes the bytes after its end as they are.
  const large = Buffer.concat([icon, Buffer.alloc(3_000_000, 7)]);
  let path;
  for (const png of [large, icon]) {
    await clipboard(png, "image/png");
    const typed = path;
    key("shift+Insert");
    path = await waitFor("the saved path typed", async () => {
      const found = (await rows())
        .join("\n")
        .match(/\/\S*plvr-\d+\.png/g)
        ?.at(-1);
      return found !== typed ? found : undefined;
    });
    assert.ok(path.startsWith(join(app.home, ".cache")), path);
    assert.equal(readFileSync(path).length, png.length, `${png.length} bytes pasted`);
    assert.deepEqual(readFileSync(path), png);
    if (png === large) key("ctrl+u");
  }
  // Bracketed (bash asked for it): the path waits on the line until Enter.
  key("ctrl+a");
  type("ls ");
  await line(" && echo image-ok");
  await shown("image-ok");
});

test("after cat of an executable the shell's output shows again, and a reset clears the screen", async () => {
  // The executable's bytes open DCS, APC, PM and SOS strings at random.
  await line("cat /usr/bin/ssh; printf '\\033c'; echo back-$((2+3))");
  await shown("back-5");
  await line("echo still-$((3+4))");
  await shown("still-7");
});

test("a line the terminal wrapped copies as one line (mouse drag, Ctrl+Shift+C)", async () => {
  await line("clear; echo cols=$COLUMNS");
  const cols = Number(
    (
      await waitFor("the width", async () => (await rows()).find((r) => /^cols=\d+$/.test(r)))
    )?.slice(5),
  );
  const zeros = cols + 20; // longer than a row
  await line(`clear; printf 'wrap-%0${zeros}d-end\\n' 0`);
  // The output's row, not the typed command's (which holds "-end" too).
  await waitFor("the wrapped line", async () => (await rows()).some((r) => r.startsWith("wrap-0")));
  const box = await app.session.run(() => {
    const rows = [...document.querySelector(".cursor-text").children];
    const first = rows.findIndex((r) => r.textContent.startsWith("wrap-0"));
    const a = rows[first].getBoundingClientRect();
    const b = rows[first + 1].getBoundingClientRect();
    const cell = a.width / rows[first].textContent.length;
    const endCol = rows[first + 1].textContent.indexOf("-end") + 4;
    return {
      x: a.left + 2,
      y: a.top + a.height / 2,
      endX: b.left + cell * endCol + 1,
      endY: b.top + b.height / 2,
    };
  });
  await dragSelect([box.x, box.y], [box.x + 40, box.y], [box.endX, box.endY]);
  key("ctrl+shift+c");
  await waitFor(
    "the copied line",
    () => xclipOut("UTF8_STRING") === `wrap-${"0".repeat(zeros)}-end`,
  );
  app.x("xdotool", "click", "1");
});

test("a drag that starts in the left padding copies only the rows it covers", async () => {
  await line("clear; printf 'pad-above-row\\npad-target-row\\n'");
  await shown("pad-target-row");
  const box = await app.session.run(() => {
    const surface = document.querySelector(".terminal-surface").getBoundingClientRect();
    const rows = [...document.querySelector(".cursor-text").children];
    const row = rows.find((r) => r.textContent.startsWith("pad-target-row"));
    const r = row.getBoundingClientRect();
    const cell = r.width / row.textContent.length;
    return {
      x: surface.left - 6, // in the area's padding, left of the surface
      y: r.top + r.height / 2,
      end: r.left + cell * "pad-target-row".length - 1,
    };
  });
  assert.ok(box.x > 0, "the terminal has padding on its left");
  await dragSelect([box.x, box.y], [box.x + 30, box.y], [box.end, box.y]);
  key("ctrl+shift+c");
  await waitFor("the copied row", () => xclipOut("UTF8_STRING") === "pad-target-row");
  app.x("xdotool", "click", "1");
});

test("emoji with skin tones and ZWJ sequences draw as one glyph in their cells", async () => {
  const seqs = ["👍🏽", "👨‍👩‍👧", "🧑🏽‍💻", "🇯🇵"];
  // Typed as escapes: xdotool types ASCII surely, emoji not.
  const escaped = (t) => [...Buffer.from(t)].map((b) => `\\x${b.toString(16)}`).join("");
  await line(`clear; printf '${seqs.map((s) => `[${escaped(s)}]`).join(" ")}\\n'`);
  await shown("[🇯🇵]");
  saveScreen("terminal-emoji.png");
  const drawn = await app.session.run((seqs) => {
    const spans = [...document.querySelectorAll(".cursor-text span")];
    return seqs.map((seq) => {
      const span = spans.find((s) => s.textContent === seq);
      if (!span) return null;
      const range = document.createRange();
      range.selectNodeContents(span);
      return {
        box: span.getBoundingClientRect().width,
        glyphs: range.getBoundingClientRect().width,
      };
    });
  }, seqs);
  for (const [i, d] of drawn.entries()) {
    assert.ok(d, `${seqs[i]} is one run`);
    // One glyph is about two cells wide; the parts drawn apart would fill the box or more.
    assert.ok(d.glyphs < d.box * 0.8 || seqs[i] === "🇯🇵", `${seqs[i]}: ${JSON.stringify(d)}`);
  }
});

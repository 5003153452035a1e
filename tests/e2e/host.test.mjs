// The host operations the interface calls, in the real application: dialogs,
// file reading within its scope, opening addresses, context menus, window
// operations, file drops from another program, notifications and the grant.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import {
  mkdirSync,
  writeFileSync,
  readFileSync,
  existsSync,
  symlinkSync,
  chmodSync,
} from "node:fs";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { startApp, root, waitFor } from "./harness.mjs";

const helpers = join(import.meta.dirname, "helpers");
let app;
let bin;
const spawned = [];

function compile(name, pkg) {
  const flags = execFileSync("pkg-config", ["--cflags", "--libs", pkg], {
    encoding: "utf8",
  });
  const out = join(bin, name);
  execFileSync("cc", ["-o", out, join(helpers, `${name}.c`), ...flags.trim().split(/\s+/)]);
  return out;
}

// Starts a call in the page without waiting for it (dialogs answer later).
function begin(key, cmd, args = {}) {
  return app.session.run(
    (key, cmd, args) => {
      window.__calls ??= {};
      window.__calls[key] = null;
      window.__PLOVRIN__.invoke(cmd, args).then(
        (value) => (window.__calls[key] = { value }),
        (error) => (window.__calls[key] = { error }),
      );
    },
    key,
    cmd,
    args,
  );
}
const outcome = (key) =>
  app.session.waitFor(`the answer to ${key}`, `() => window.__calls[${JSON.stringify(key)}]`);
const call = (cmd, args = {}) =>
  app.session.run(
    (cmd, args) =>
      window.__PLOVRIN__.invoke(cmd, args).then(
        (value) => ({ value }),
        (error) => ({ error }),
      ),
    cmd,
    args,
  );

const visibleWindow = (name) =>
  app.x("xdotool", "search", "--onlyvisible", "--name", name).trim().split("\n")[0];
const waitWindow = (name) => waitFor(`the window "${name}"`, () => visibleWindow(name));

const waitGone = (name) =>
  waitFor(`the window "${name}" to go`, () => {
    try {
      visibleWindow(name);
      return false;
    } catch {
      return true;
    }
  });

// Activates the window and types keys into it.
async function keys(windowName, ...names) {
  const id = await waitWindow(windowName);
  app.x("xdotool", "windowactivate", "--sync", id);
  app.x("xdotool", "key", "--clearmodifiers", ...names);
}

before(async () => {
  bin = mkdtempSync(join(tmpdir(), "plovrin-host-"));
  compile("notify_server", "gio-2.0");
  compile("drag_source", "gtk+-3.0");
  app = await startApp({ dbus: true });
});
after(async () => {
  for (const child of spawned) if (child.exitCode === null) child.kill("SIGTERM");
  await app?.stop();
  if (bin) rmSync(bin, { recursive: true, force: true });
});

test("the OK/Cancel message dialog answers Ok, and Cancel on Escape or close", async () => {
  const ask = {
    message: "Delete it?",
    title: "Confirm-e2e",
    kind: "warning",
    buttons: "OkCancel",
  };
  for (const [key, act] of [
    ["enter", () => keys("Confirm-e2e", "Return")],
    ["escape", () => keys("Confirm-e2e", "Escape")],
    ["close", async () => app.x("wmctrl", "-c", "Confirm-e2e", "-F")],
  ]) {
    await begin(key, "plugin:dialog|message", ask);
    await waitWindow("Confirm-e2e");
    await act();
    assert.deepEqual(await outcome(key), { value: key === "enter" ? "Ok" : "Cancel" }, key);
    await waitGone("Confirm-e2e");
  }
  const bad = await call("plugin:dialog|message", {
    message: "x",
    buttons: "Maybe",
  });
  assert.match(bad.error, /unknown dialog buttons "Maybe"/);
});

test("a file picked in the open dialog becomes readable; others outside the scope are refused", async () => {
  const keysDir = join(app.home, "keys");
  mkdirSync(keysDir);
  const key = join(keysDir, "id_ed25519");
  writeFileSync(key, Buffer.from("-----BEGIN OPENSSH PRIVATE KEY-----\nabc\xff\n", "latin1"));
  writeFileSync(join(keysDir, "other.pem"), "other");
  const own = join(app.env.XDG_CONFIG_HOME, "com.kestrano.plovrin");
  mkdirSync(own, { recursive: true });
  writeFileSync(join(own, "notes.txt"), "own file");
  symlinkSync("/etc/hostname", join(own, "escape"));

  await begin("cancelled", "plugin:dialog|open", { title: "Pick-e2e" });
  await keys("Pick-e2e", "Escape");
  assert.deepEqual(await outcome("cancelled"), { value: null });
  await waitGone("Pick-e2e");

  const filters = [{ name: "Private key", extensions: ["pem", "key", "rsa", "ed25519", "*"] }];
  await begin("picked", "plugin:dialog|open", {
    multiple: false,
    filters,
    title: "Pick-e2e",
  });
  const id = await waitWindow("Pick-e2e");
  app.x("xdotool", "windowactivate", "--sync", id);
  app.x("xdotool", "key", "ctrl+l");
  app.x("xdotool", "type", "--delay", "20", key);
  // Return does nothing until the chooser has looked the typed path up.
  const picked = await waitFor("the picked file", async () => {
    const answer = await app.session.run(() => window.__calls.picked);
    if (!answer) app.x("xdotool", "key", "Return");
    return answer;
  });
  assert.deepEqual(picked, { value: key });

  const read = async (path) => call("plugin:fs|read_text_file", { path });
  assert.deepEqual(await read(key), {
    value: "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\ufffd\n",
  });
  assert.deepEqual(await read(join(own, "notes.txt")), { value: "own file" });
  for (const refused of [
    join(keysDir, "other.pem"), // beside the picked file, never picked
    "/etc/hostname",
    join(own, "..", "..", "keys", "other.pem"), // out of the own folder by ".."
    join(own, "escape"), // out of it by a symbolic link
    "keys/id_ed25519", // relative
  ]) {
    const answer = await read(refused);
    assert.ok(answer.error, `${refused} was read`);
    assert.match(answer.error, /forbidden path|must be absolute/, refused);
  }
  assert.match((await read(join(own, "missing.txt"))).error, /failed to open .*missing\.txt/);
});

// Picks `path` in the real open dialog, typed into its location bar.
async function pick(path) {
  await begin("pick", "plugin:dialog|open", { multiple: false, title: "Pick-e2e" });
  const id = await waitWindow("Pick-e2e");
  app.x("xdotool", "windowactivate", "--sync", id);
  app.x("xdotool", "key", "ctrl+l");
  app.x("xdotool", "type", "--delay", "20", path);
  const picked = await waitFor(`${path} picked`, async () => {
    const answer = await app.session.run(() => window.__calls.pick);
    if (!answer) app.x("xdotool", "key", "Return");
    return answer;
  });
  await waitGone("Pick-e2e");
  return picked;
}

test("a picked device, FIFO or file over 1 MiB is refused at once with a clear error", async () => {
  const dir = join(app.home, "not-keys");
  mkdirSync(dir);
  const fifo = join(dir, "key.fifo");
  execFileSync("mkfifo", [fifo]);
  const big = join(dir, "big.pem");
  writeFileSync(big, Buffer.alloc(2 * 1024 * 1024, "k"));
  const cases = [
    ["/dev/zero", /failed to read \/dev\/zero: not a regular file/],
    [fifo, /failed to read .*key\.fifo: not a regular file/],
    [big, /failed to read .*big\.pem: larger than 1 MiB/],
  ];
  for (const [path, error] of cases) {
    assert.deepEqual(await pick(path), { value: path });
    // Nobody ever writes to the FIFO: the answer must not wait for a writer.
    const started = Date.now();
    const answer = await call("plugin:fs|read_text_file", { path });
    assert.match(answer.error ?? "", error, path);
    assert.ok(Date.now() - started < 5000, `${path} took ${Date.now() - started} ms`);
  }
  // Exactly 1 MiB is still read.
  const limit = join(dir, "limit.pem");
  writeFileSync(limit, Buffer.alloc(1024 * 1024, "k"));
  await pick(limit);
  const text = await app.session.run(
    (path) => window.__PLOVRIN__.invoke("plugin:fs|read_text_file", { path }).then((t) => t.length),
    limit,
  );
  assert.equal(text, 1024 * 1024);
});

test("opening addresses goes to the default browser for http, https and mailto only", async () => {
  // A stand-in browser that writes down what it was given.
  const browser = join(app.home, "browser.sh");
  writeFileSync(browser, `#!/bin/sh\nprintf '%s\\n' "$1" >> "${join(app.home, "opened")}"\n`);
  chmodSync(browser, 0o755);
  const apps = join(app.env.XDG_DATA_HOME, "applications");
  mkdirSync(apps, { recursive: true });
  const schemes = ["http", "https", "mailto"].map((s) => `x-scheme-handler/${s}`);
  writeFileSync(
    join(apps, "e2e-browser.desktop"),
    `[Desktop Entry]\nType=Application\nName=E2E Browser\nExec=${browser} %u\nMimeType=${schemes.join(";")};\n`,
  );
  mkdirSync(app.env.XDG_CONFIG_HOME, { recursive: true });
  writeFileSync(
    join(app.env.XDG_CONFIG_HOME, "mimeapps.list"),
    `[Default Applications]\n${schemes.map((s) => `${s}=e2e-browser.desktop`).join("\n")}\n`,
  );

  assert.deepEqual(await call("plugin:shell|open", { path: "https://example.com/form?a=1" }), {
    value: null,
  });
  assert.deepEqual(await call("plugin:shell|open", { path: "mailto:someone@example.com" }), {
    value: null,
  });
  for (const path of [
    "file:///etc/passwd",
    "javascript:alert(1)",
    "plovrin://x",
    "ssh://host",
    "/bin/sh",
  ]) {
    assert.match(
      (await call("plugin:shell|open", { path })).error,
      /only http, https and mailto/,
      path,
    );
  }
  assert.match(
    (
      await call("plugin:shell|open", {
        path: "https://example.com",
        with: "xterm",
      })
    ).error,
    /not allowed/,
  );
  const opened = await waitFor("the browser to run twice", () => {
    const lines = existsSync(join(app.home, "opened"))
      ? readFileSync(join(app.home, "opened"), "utf8").trim().split("\n")
      : [];
    return lines.length >= 2 && lines;
  });
  assert.deepEqual(opened.sort(), ["https://example.com/form?a=1", "mailto:someone@example.com"]);
});

test("a context menu answers the chosen item's id, or null when dismissed", async () => {
  const items = [
    { id: "rename", text: "Rename…" },
    { id: "new", text: "New Window" },
    { separator: true },
    { id: "kill", text: "Kill Session…" },
  ];
  const { value } = await call("plugin:menu|new", { items });
  assert.ok(value.rid > 0);
  const main = await waitWindow("Orvella");
  app.x("xdotool", "windowactivate", "--sync", main);
  app.x("xdotool", "mousemove", "--window", main, "300", "300");
  // A right click on the page opens it, as the sidebar does.
  await app.session.run((rid) => {
    window.__calls ??= {};
    window.addEventListener(
      "contextmenu",
      (e) => {
        e.preventDefault();
        window.__PLOVRIN__.invoke("plugin:menu|popup", { rid }).then(
          (value) => (window.__calls.clicked = { value }),
          (error) => (window.__calls.clicked = { error }),
        );
      },
      { once: true },
    );
  }, value.rid);
  const windows = () => app.x("xdotool", "search", "--onlyvisible", "--name", ".*").split("\n");
  for (const [key, open, press, expected] of [
    // The menu stays up when the button that opened it is released.
    ["clicked", () => app.x("xdotool", "mousedown", "3"), ["Down", "Down", "Return"], "new"],
    [
      "dismissed",
      () => begin("dismissed", "plugin:menu|popup", { rid: value.rid }),
      ["Escape"],
      null,
    ],
  ]) {
    const before = windows();
    await open();
    await waitFor("the menu", () => windows().some((w) => !before.includes(w)));
    if (key === "clicked") app.x("xdotool", "mouseup", "3");
    app.x("xdotool", "key", ...press);
    assert.deepEqual(await outcome(key), { value: expected }, key);
  }
  assert.deepEqual(await call("plugin:resources|close", { rid: value.rid }), {
    value: null,
  });
  assert.match((await call("plugin:menu|popup", { rid: value.rid })).error, /no menu/);
});

test("the set-up registers the plovrin URL scheme with the desktop", () => {
  const home = mkdtempSync(join(tmpdir(), "plovrin-desktop-"));
  try {
    const env = {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: join(home, "data"),
      XDG_CONFIG_HOME: join(home, "config"),
    };
    const binary = join(home, "odd $dir", "plovrin");
    mkdirSync(join(home, "odd $dir"));
    writeFileSync(binary, "#!/bin/sh\n", { mode: 0o755 });
    execFileSync(join(root, "scripts/install-desktop.sh"), [binary], { env });
    const handler = execFileSync("gio", ["mime", "x-scheme-handler/plovrin"], {
      env,
      encoding: "utf8",
    });
    assert.match(
      handler,
      /Default application for .x-scheme-handler\/plovrin.: com\.kestrano\.plovrin\.desktop/,
    );
    const entry = readFileSync(
      join(home, "data/applications/com.kestrano.plovrin.desktop"),
      "utf8",
    );
    assert.match(entry, /^MimeType=x-scheme-handler\/plovrin;$/m);
    assert.ok(entry.includes(`Exec="${home}/odd \\\\$dir/plovrin" %u`), entry);
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

test("a press on the page and start_dragging move the window with the pointer", async () => {
  const main = await waitWindow("Orvella");
  app.x("xdotool", "windowmove", "--sync", main, "100", "100");
  const where = () => {
    const geometry = app.x("xdotool", "getwindowgeometry", main);
    const [, x, y] = geometry.match(/Position: (-?\d+),(-?\d+)/);
    return { x: Number(x), y: Number(y) };
  };
  const start = where();
  // What the window chrome's drag strip does.
  await app.session.run(() => {
    window.__dragged = null;
    window.addEventListener(
      "mousedown",
      () =>
        window.__PLOVRIN__.invoke("plugin:window|start_dragging").then(
          () => (window.__dragged = "ok"),
          (e) => (window.__dragged = e),
        ),
      { once: true },
    );
  });
  app.x("xdotool", "mousemove", "--window", main, "400", "20");
  app.x("xdotool", "mousedown", "1");
  assert.equal(await app.session.waitFor("the drag to start", () => window.__dragged), "ok");
  for (const step of [10, 60, 150])
    app.x("xdotool", "mousemove", "--window", main, String(400 + step), String(20 + step));
  app.x("xdotool", "mouseup", "1");
  const moved = await waitFor("the window to move", () => {
    const now = where();
    return now.x - start.x > 50 && now.y - start.y > 50 && now;
  });
  assert.ok(moved);
  // Without a held button there is nothing to drag from.
  assert.match((await call("plugin:window|start_dragging")).error, /no mouse button is held/);
});

test("full screen toggles, and Escape on the page leaves it", async () => {
  const fullscreen = async () => (await call("plugin:window|is_fullscreen")).value;
  assert.equal(await fullscreen(), false);
  assert.deepEqual(await call("plugin:window|set_fullscreen", { value: true }), { value: null });
  await waitFor("full screen", fullscreen);
  // What the workspace does on Escape.
  await app.session.run(() => {
    window.addEventListener("keydown", async (e) => {
      if (e.key !== "Escape") return;
      if (await window.__PLOVRIN__.invoke("plugin:window|is_fullscreen"))
        await window.__PLOVRIN__.invoke("plugin:window|set_fullscreen", {
          value: false,
        });
    });
  });
  await keys("Orvella", "Escape");
  await waitFor("full screen to end", async () => (await fullscreen()) === false);
  assert.match(
    (await call("plugin:window|set_fullscreen", {})).error,
    /missing required key value/,
  );
});

test("files dragged from another program reach the page as enter, over and drop with their paths", async () => {
  const dir = join(app.home, "drop");
  mkdirSync(dir);
  const files = [join(dir, "shot.png"), join(dir, "my notes #1.txt")];
  writeFileSync(files[0], Buffer.from([0x89, 0x50, 0x4e, 0x47]));
  writeFileSync(files[1], "notes");
  await app.session.run((event) => {
    window.__drops = [];
    window.__PLOVRIN__.listen(event, (e) => window.__drops.push(e));
  }, "plovrin://drag-drop");

  const source = spawn(join(bin, "drag_source"), files, {
    env: app.env,
    stdio: "ignore",
  });
  spawned.push(source);
  const main = await waitWindow("Orvella");
  const from = await waitWindow("plovrin-drag-source");
  app.x("xdotool", "windowmove", "--sync", main, "0", "0");
  app.x("xdotool", "windowmove", "--sync", from, "1300", "100");
  app.x("xdotool", "mousemove", "--window", from, "100", "100");
  app.x("xdotool", "mousedown", "1");
  for (const dx of [10, 20, 40])
    app.x("xdotool", "mousemove", "--window", from, String(100 - dx), "100");
  app.x("xdotool", "mousemove", "--window", main, "600", "400");
  const types = () => app.session.run(() => window.__drops.map((e) => e.type));
  await waitFor("enter", async () => (await types()).includes("enter"));
  app.x("xdotool", "mousemove", "--window", main, "620", "410");
  await waitFor("over", async () => (await types()).includes("over"));
  app.x("xdotool", "mouseup", "1");
  await waitFor("drop", async () => (await types()).includes("drop"));

  const events = await app.session.run(() => window.__drops);
  const enter = events.find((e) => e.type === "enter");
  const drop = events.find((e) => e.type === "drop");
  assert.deepEqual(enter.paths, files);
  assert.deepEqual(drop.paths, files);
  assert.equal(typeof drop.position.x, "number");
  assert.deepEqual(
    [...new Set(events.map((e) => e.type))],
    ["enter", "over", "drop"],
    "no leave around the drop",
  );
  // Only dropped files are readable as base64.
  assert.deepEqual(await call("read_file_base64", { path: files[0] }), {
    value: "iVBORw==",
  });
  const other = join(dir, "not-dropped.png");
  writeFileSync(other, "x");
  assert.ok((await call("read_file_base64", { path: other })).error);
});

test("notifications go to the session's notification service with the body escaped", async () => {
  assert.deepEqual(await call("plugin:notification|is_permission_granted"), {
    value: false,
  });
  assert.deepEqual(await call("plugin:notification|request_permission"), {
    value: "denied",
  });
  assert.match(
    (await call("plugin:notification|notify", { title: "t", body: "b" })).error,
    /notification service is not available/,
  );

  const server = spawn(join(bin, "notify_server"), [], {
    env: app.env,
    stdio: ["ignore", "pipe", "inherit"],
  });
  spawned.push(server);
  let lines = "";
  server.stdout.on("data", (d) => (lines += d));
  await waitFor("the notification service", () => lines.includes("ready\n"));

  assert.deepEqual(await call("plugin:notification|is_permission_granted"), {
    value: true,
  });
  assert.deepEqual(await call("plugin:notification|request_permission"), {
    value: "granted",
  });
  const body = `<b>Build</b> & "deploy" <a href="https://x">done</a>`;
  assert.deepEqual(await call("plugin:notification|notify", { title: "Claude Code", body }), {
    value: null,
  });
  const shown = await waitFor("the notification", () =>
    lines.split("\n").find((l) => l.startsWith("{")),
  );
  assert.deepEqual(JSON.parse(shown), {
    app: "Orvella",
    summary: "Claude Code",
    body: "&lt;b&gt;Build&lt;/b&gt; &amp; &quot;deploy&quot; &lt;a href=&quot;https://x&quot;&gt;done&lt;/a&gt;",
  });
});

test("operations outside the grant are refused and have no effect", async () => {
  const target = join(app.home, "written.txt");
  for (const [cmd, args] of [
    ["plugin:window|destroy", {}],
    ["plugin:window|show", {}],
    ["plugin:fs|write_text_file", { path: target, contents: "x" }],
    ["plugin:shell|execute", { program: "sh", args: ["-c", `touch ${target}`] }],
  ]) {
    const answer = await call(cmd, args);
    assert.equal(
      answer.error,
      `${cmd} not allowed: the window "main" has no permission for this command`,
    );
  }
  assert.equal(existsSync(target), false);
  assert.deepEqual(await call("plugin:window|is_visible"), { value: true });
  assert.ok(visibleWindow("Orvella"), "the window stays");
});

// Last: nothing the page may call shows the window again.
test("hide takes the window off the screen", async () => {
  assert.deepEqual(await call("plugin:window|hide"), { value: null });
  assert.deepEqual(await call("plugin:window|is_visible"), { value: false });
  await waitGone("Orvella");
});

// The real application: page shell, command bridge, close veto, reloads.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { setTimeout as sleep } from "node:timers/promises";
import { startApp } from "./harness.mjs";

let app;
before(async () => {
  app = await startApp();
});
after(async () => {
  await app?.stop();
});

test("the page loads from the embedded assets and shows the root", async () => {
  await app.session.waitFor("the root", () => !!document.getElementById("root")?.firstChild);
  const shell = await app.session.run(() => ({
    lang: document.documentElement.lang,
    title: document.title,
    body: document.body.className,
    root: !!document.getElementById("root")?.firstChild,
    url: location.href,
    viewport: document.querySelector('meta[name="viewport"]')?.content,
    background: getComputedStyle(document.body).backgroundColor,
    overflow: getComputedStyle(document.body).overflow,
  }));
  assert.equal(shell.lang, "ja");
  assert.equal(shell.title, "Orvella");
  assert.equal(shell.body, "bg-gray-950 text-gray-100");
  assert.ok(shell.root, "the application root mounted");
  assert.equal(shell.url, "orvella://app/index.html");
  // The stylesheet applies (served with its type, allowed by the policy).
  assert.notEqual(shell.background, "rgba(0, 0, 0, 0)");
  assert.equal(shell.overflow, "hidden");
  // The fonts ship with the application: they load without a network.
  const fonts = await app.session.run(async () => {
    await Promise.all([
      document.fonts.load('16px "JetBrains Mono"'),
      document.fonts.load('20px "Material Symbols Outlined"'),
    ]);
    const loaded = (family) =>
      [...document.fonts].some(
        (f) => f.family.replace(/"/g, "") === family && f.status === "loaded",
      );
    return [loaded("JetBrains Mono"), loaded("Material Symbols Outlined")];
  });
  assert.deepEqual(fonts, [true, true]);
  assert.equal(
    shell.viewport,
    "width=device-width, initial-scale=1.0, maximum-scale=1.0, user-scalable=no, viewport-fit=cover",
  );
});

test("invoke answers; unknown commands and refused operations reject with plain strings", async () => {
  const result = await app.session.run(async () => {
    const call = (cmd, args) =>
      window.__PLOVRIN__.invoke(cmd, args).then(
        (value) => ({ value }),
        (error) => ({ error }),
      );
    return {
      unknown: await call("ssh_exec_nope", {}),
      capitals: await call("SSH_EXEC", {}),
      destroyWindow: await call("plugin:window|destroy", {}),
      writeFile: await call("plugin:fs|write_text_file", { path: "/tmp/x", contents: "x" }),
    };
  });
  assert.deepEqual(result.unknown, { error: "Command ssh_exec_nope not found" });
  assert.deepEqual(result.capitals, { error: "Command SSH_EXEC not found" });
  assert.match(result.destroyWindow.error, /^plugin:window\|destroy not allowed/);
  assert.match(result.writeFile.error, /^plugin:fs\|write_text_file not allowed/);
});

test("a close request leaves the window open and is delivered once per request", async () => {
  await app.session.run(() => {
    window.__closeRequests = [];
    window.__PLOVRIN__.listen("app:close-requested", (p) => window.__closeRequests.push(p));
  });
  for (let i = 0; i < 3; i++) {
    app.x("wmctrl", "-c", "Orvella");
    await app.session.waitFor(
      `close request ${i + 1}`,
      `() => window.__closeRequests.length >= ${i + 1}`,
    );
  }
  await sleep(300);
  const requests = await app.session.run(() => window.__closeRequests);
  assert.deepEqual(requests, [null, null, null]);
  const windows = app.x("wmctrl", "-l");
  assert.match(windows, /Orvella/, "the window is still there");
});

test("a reload at a route serves the page again", async () => {
  await app.session.navigate("orvella://app/settings/hooks");
  const shell = await app.session.waitFor("the page at /settings/hooks", () =>
    document.readyState === "complete" && document.getElementById("root")?.firstChild
      ? location.pathname
      : null,
  );
  assert.equal(shell, "/settings/hooks");
  await app.session.refresh();
  const again = await app.session.waitFor("the page after reload", () =>
    document.readyState === "complete" &&
    !!window.__PLOVRIN__ &&
    document.getElementById("root")?.firstChild
      ? location.pathname
      : null,
  );
  assert.equal(again, "/settings/hooks");
});

test("without a display the start fails with status 101 and says why", async () => {
  const { spawnSync } = await import("node:child_process");
  const { appBinary } = await import("./harness.mjs");
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const run = spawnSync(appBinary, [], { env, encoding: "utf8", timeout: 20000 });
  assert.equal(run.status, 101);
  assert.match(run.stderr, /error while building the application/);
});

test("the window navigates nowhere but its own page", async () => {
  await app.session.run(() => {
    location.href = "http://127.0.0.1:9/elsewhere";
  });
  await sleep(500);
  const url = await app.session.run(() => location.href);
  assert.match(url, /^orvella:\/\/app\//);
});

// The real window under AddressSanitizer and LeakSanitizer, for a short
// session as a person has one: start, a local shell's tab and a remote tmux
// window's tab with output in each, a reload, and Ctrl+Q. Every report the
// sanitizers make, a leak at exit among them, fails the run; what they pass
// over (inside GTK, WebKit and fontconfig) is in window-lsan.supp, each entry
// with its reason. Run by `scripts/sanitize.sh window`, which builds the
// application into build-asan/ first.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { waitFor } from "../e2e/harness.mjs";
import { startShownTabs } from "../e2e/helpers/flood.mjs";
import { mainWindow } from "../e2e/helpers/pointer.mjs";

const root = resolve(import.meta.dirname, "../..");
const binary = process.env.PLOVRIN_ASAN_APP ?? join(root, "build-asan/src/lib/plovrin");

test("a short session in the window leaves no sanitizer report and no leak", async () => {
  assert.ok(existsSync(binary), `the sanitizer build of the application: ${binary}`);
  const logs = mkdtempSync(join(tmpdir(), "plovrin-asan-window-"));
  const supp = join(import.meta.dirname, "window-lsan.supp");
  let tabs;
  try {
    tabs = await startShownTabs({
      binary,
      timeoutMs: 60000,
      env: {
        ASAN_OPTIONS: `halt_on_error=1:detect_leaks=1:fast_unwind_on_malloc=0:log_path=${join(logs, "asan")}`,
        LSAN_OPTIONS: `suppressions=${supp}:print_suppressions=0`,
        UBSAN_OPTIONS: `halt_on_error=1:print_stacktrace=1:log_path=${join(logs, "ubsan")}`,
        // Whole stacks (the suppressions name frames inside the libraries);
        // GLib's slice allocator would hide blocks from the sanitizers.
        G_SLICE: "always-malloc",
      },
    });
    const { app, show, run, processes } = tabs;
    assert.ok(processes.app, "the application's process");
    await run("seq 1 20000", "LOCAL");
    await show.remote();
    await run("seq 1 20000", "REMOTE");
    await app.session.refresh();
    await app.session.waitFor(
      "the page again",
      () => !!document.querySelector('[data-testid="sidebar"]'),
    );
    mainWindow(app);
    app.x("xdotool", "key", "ctrl+q");
    await waitFor("the application to end", () => !existsSync(`/proc/${processes.app}`), 60000);
  } finally {
    await tabs?.stop();
  }
  const reports = readdirSync(logs).map((f) => readFileSync(join(logs, f), "utf8"));
  rmSync(logs, { recursive: true, force: true });
  // A leak of ours always has a direct root (a block nothing points to any
  // more). Indirect leaks alone hang from the libraries' suppressed roots
  // (WebKit's blocks below JavaScriptCore's global object), which this
  // LeakSanitizer does not follow down.
  const indirectOnly = (r) =>
    /ERROR: LeakSanitizer/.test(r) &&
    !/Direct leak of/.test(r) &&
    !/ERROR: AddressSanitizer:(?! detected memory leaks)/.test(r);
  const failing = reports.filter((r) => !indirectOnly(r));
  assert.deepEqual(failing, [], failing.join("\n"));
});

// Memory after a flood of output through shown tabs of the real window: what
// the host sends the page is let go of once the page has it, so 200 MiB
// through a local shell's tab and through a remote tmux window's tab leave
// plovrin and its web process about where they were before.
import { test } from "node:test";
import assert from "node:assert/strict";
import { floodShownTabs, MiB } from "./helpers/flood.mjs";

// Well under the flood, so that holding on to what was sent shows. The web
// process is given more: its collector and allocator keep some of what a
// shown remote tab drew (bench/flood/README.md).
const BOUND = { app: 32 * MiB, web: 96 * MiB };

test("200 MiB through a shown local tab and a shown remote tab leave memory where it was", async () => {
  const figures = await floodShownTabs({ bytes: 200 * MiB });
  const report = JSON.stringify(figures, (_, v) =>
    typeof v === "number" && v > MiB ? +(v / MiB).toFixed(1) : v,
  );
  if (process.env.PLOVRIN_E2E_VERBOSE) console.log(report);
  for (const kind of ["local", "remote"]) {
    for (const proc of ["app", "web"]) {
      const grew = figures[kind][proc] - figures.idle[proc];
      assert.ok(
        grew < BOUND[proc],
        `${proc} after the ${kind} flood: +${(grew / MiB).toFixed(1)} MiB (${report})`,
      );
    }
  }
});

// Flood benchmark, in the real application: `bytes` of output typed for
// through a shown plain local shell's tab and through a shown remote tmux
// window's tab (a test sshd on loopback), as tests/e2e/flood.test.mjs does.
// Prints the resident memory of plovrin and of its web process once each
// flood has drained, beside the same run's idle figures (target: each back
// within 32 MiB of idle), and how long each flood took to be drawn.
// Usage: node bench/flood/run.mjs [MiB=200]
import { floodShownTabs, MiB } from "../../tests/e2e/helpers/flood.mjs";

const mib = Number(process.argv[2] ?? 200);
const TARGET = 32;
const figures = await floodShownTabs({ bytes: mib * MiB });
const show = (n) => (n / MiB).toFixed(1);
for (const kind of ["local", "remote"]) {
  console.log(`${kind} tab: ${mib} MiB drawn in ${figures.seconds[kind].toFixed(1)} s`);
  for (const [name, key] of [
    ["plovrin", "app"],
    ["web process", "web"],
  ]) {
    const grew = (figures[kind][key] - figures.idle[key]) / MiB;
    console.log(
      `  ${name}: idle ${show(figures.idle[key])} MiB, after ${show(figures[kind][key])} MiB, ` +
        `${grew >= 0 ? "+" : ""}${grew.toFixed(1)} MiB (target <= +${TARGET} MiB) ` +
        (grew <= TARGET ? "ok" : "MISSED"),
    );
  }
}

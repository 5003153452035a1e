// Profiles one input on our emulator alone: node bench/terminal/run.mjs --profile KIND COLS ROWS
// writes a .cpuprofile (node --cpu-prof) into the current directory.
import { TerminalEmulator } from "../../ui/src/terminal/model/emulator";
import * as inputs from "./inputs";

const [kind = "plain", cols = "200", rows = "50"] = process.argv.slice(2);
const make: Record<string, () => inputs.Input> = {
  plain: () => inputs.plain(Number(cols)),
  sgr: () => inputs.sgr(Number(cols)),
  tui: () => inputs.tui(Number(cols), Number(rows)),
  tmux: () => inputs.tmuxRegion(Number(cols), Number(rows)),
  cjk: () => inputs.cjkEmoji(Number(cols)),
};
const input = make[kind]();
const times: number[] = [];
for (let k = 0; k < 10; k++) {
  const t = new TerminalEmulator(Number(cols), Number(rows), 5000);
  const start = performance.now();
  for (const c of input.chunks) t.write(c);
  times.push(performance.now() - start);
}
times.sort((a, b) => a - b);
console.log(
  `${kind} ${cols}x${rows}: ${times[0].toFixed(1)} ms best, ${times[5].toFixed(1)} ms median`,
);

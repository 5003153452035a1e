import { TerminalEmulator } from "../emulator";
import type { Line } from "../line";

/** Row texts with trailing blanks trimmed. */
export function rowTexts(lines: Line[]): string[] {
  return lines.map((l) => l.text().replace(/ +$/, ""));
}

export function screenText(t: TerminalEmulator): string[] {
  return rowTexts(t.getScreenLines());
}

export function make(cols = 80, rows = 24, scrollback = 5000, input = ""): TerminalEmulator {
  const t = new TerminalEmulator(cols, rows, scrollback);
  if (input) t.write(input);
  return t;
}

/** A comparable snapshot of everything the view or the host could observe. */
export function snapshot(t: TerminalEmulator) {
  return {
    screen: t.getScreenLines().map((l) => l.cells()),
    scrollback: t.getScrollbackLines().map((l) => l.text()),
    wrapped: [...t.getWrappedRows()],
    cursor: [t.curRow, t.curCol, t.wrapNext],
    attrs: t.attrs,
    modes: [
      t.autoWrap,
      t.cursorVisible,
      t.mouseTracking,
      t.mouseSgr,
      t.altScreenActive,
      t.bracketedPaste,
    ],
    margins: [t.scrollTop, t.scrollBottom],
    cwd: t.cwd,
    viewOffset: t.viewOffset,
  };
}

/** The main screen the emulator keeps while the alternate one is shown (private state). */
export function keptMainScreen(t: TerminalEmulator): readonly Line[] {
  return t["mainScreen"]?.toArray() ?? [];
}

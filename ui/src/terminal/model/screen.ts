import type { Line } from "./line";
import type { SgrTarget } from "./sgr";

/** A position saved by ESC 7, CSI s or entering the alternate screen, with the attributes. */
export interface SavedCursor {
  row: number;
  col: number;
  fgWord: number;
  bgWord: number;
}

/** Where the remote side's clipboard text goes (OSC 52). */
export interface ClipboardSink {
  writeClipboard?(text: string): void;
}

/**
 * The screen as the control functions see it: the fields they read and set
 * and the operations they call. The emulator implements it; the control
 * functions never see the emulator itself.
 */
export interface ScreenOps extends SgrTarget {
  readonly cols: number;
  readonly rows: number;
  readonly scrollTop: number;
  readonly scrollBottom: number;
  /** Background that erased and inserted cells take. */
  readonly eraseBg: number;
  readonly lastChar: number;
  readonly scrollbackLimit: number;
  readonly client: ClipboardSink;
  curRow: number;
  curCol: number;
  wrapNext: boolean;
  autoWrap: boolean;
  cursorVisible: boolean;
  mouseTracking: number;
  mouseSgr: boolean;
  bracketedPaste: boolean;
  cwd: string | null;

  /** The screen's line at `row`. */
  line(row: number): Line;
  print(data: string, start: number, end: number): number;
  lineFeed(): void;
  scrollUp(n: number): void;
  scrollDown(n: number): void;
  setMargins(top: number, bottom: number): void;
  /** IL and DL: lines inserted or removed at the cursor's row, inside the margins. */
  insertLines(n: number): void;
  deleteLines(n: number): void;
  /** Row `row` no longer continues the row above it. */
  unlink(row: number): void;
  clearScrollback(): void;
  saveCursor(): void;
  restoreCursor(): void;
  enterAltScreen(): void;
  leaveAltScreen(): void;
  /** RIS: full reset, ending the program's own modes. */
  resetByProgram(): void;
}

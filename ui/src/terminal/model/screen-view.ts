import type { LineView } from "./line";

/**
 * The screen as a view reads it: size, cursor, the lines in the viewport and
 * the modes that decide what input means. Nothing here writes.
 */
export interface ScreenView {
  readonly cols: number;
  readonly rows: number;
  readonly curRow: number;
  readonly curCol: number;
  readonly cursorVisible: boolean;
  /** How far the viewport is scrolled back; 0 while it follows the output. */
  readonly viewOffset: number;
  readonly altScreenActive: boolean;
  /** The mouse tracking mode the program asked for (1000, 1002, 1003), 0 for none. */
  readonly mouseTracking: number;
  /** The program asked for pasted text between markers (mode 2004). */
  readonly bracketedPaste: boolean;
  /** Moves with every write, resize and viewport scroll; each line has a stamp of its own. */
  readonly version: number;
  /** The lines the viewport shows, top to bottom (a new array each call). */
  getViewportLines(): readonly LineView[];
}

/** What a view holds of a terminal: the screen to read and the commands it gives. */
export interface TerminalModel extends ScreenView {
  write(text: string): void;
  reset(): void;
  resize(cols: number, rows: number): void;
  /** Moves the viewport back (positive) or forward; returns how far it moved. */
  scrollViewport(delta: number): number;
  resetViewport(): void;
  /** A wheel report in the encoding the program asked for; column and row are 1-based. */
  encodeMouseReport(button: number, column: number, row: number): string;
}

// The terminal's public interface: the workspace imports only from here.
export { TerminalEmulator, type TerminalClient } from "./model/emulator";
export type { ScreenView, TerminalModel } from "./model/screen-view";
export type { CellAttrs } from "./model/attrs";
export type { Cell, Line, LineView } from "./model/line";
export { isWide } from "./model/width";
export { copyToClipboard } from "./view/clipboard";
export { pasteText } from "./model/paste";
export {
  TerminalView,
  clipboardClient,
  type TerminalHandle,
  type TerminalViewProps,
} from "./view/TerminalView";
export {
  getTerminalFont,
  setTerminalFont,
  terminalFontStack,
  terminalFonts,
  useTerminalFont,
} from "./view/font";
export { cellStyle, palette256, DEFAULT_BG, DEFAULT_FG } from "./view/palette";

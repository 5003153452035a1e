import { C0 } from "../parser/c0";

const CSI = "\x1b[";

/** Named keys and the text they send, whatever modifiers are held. */
export const keyMap: Readonly<Record<string, string>> = {
  Enter: "\r",
  Backspace: String.fromCharCode(C0.DEL),
  Tab: "\t",
  Escape: "\x1b",
  ArrowUp: CSI + "A",
  ArrowDown: CSI + "B",
  ArrowRight: CSI + "C",
  ArrowLeft: CSI + "D",
  Home: CSI + "H",
  End: CSI + "F",
  PageUp: CSI + "5~",
  PageDown: CSI + "6~",
  Delete: CSI + "3~",
};

/** Ctrl with a key (lower case) and the control character it sends. */
export const ctrlKeyMap: Readonly<Record<string, string>> = (() => {
  const map: Record<string, string> = {};
  for (let i = 0; i < 26; i++) map[String.fromCharCode(0x61 + i)] = String.fromCharCode(1 + i);
  map["["] = String.fromCharCode(C0.ESC);
  map["\\"] = String.fromCharCode(C0.FS);
  map["]"] = String.fromCharCode(C0.GS);
  map[" "] = String.fromCharCode(C0.NUL);
  return map;
})();

export interface KeyInput {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

/**
 * The text a key press sends, or null when it sends nothing and keeps its
 * default action (Cmd shortcuts, function keys, dead keys). Composition and
 * copy are decided before this.
 */
export function translateKey(e: KeyInput): string | null {
  const { key, ctrlKey: ctrl, metaKey: cmd, altKey: alt, shiftKey: shift } = e;
  if (cmd && key.toLowerCase() === "v") return null; // paste comes as a paste event
  if (cmd && !ctrl && !alt) return null; // Cmd shortcuts belong to the application
  if (key === "Tab" && shift && !ctrl && !cmd && !alt) return CSI + "Z";
  if (Object.hasOwn(keyMap, key)) return keyMap[key];
  if (ctrl && !cmd) {
    const lower = key.toLowerCase();
    if (Object.hasOwn(ctrlKeyMap, lower)) return ctrlKeyMap[lower];
  }
  if (alt && !cmd && key.length === 1) return "\x1b" + key;
  if (key.length === 1 && !ctrl && !cmd) return key;
  return null;
}

/**
 * Clipboard gestures, the Linux terminal ones: Ctrl+Shift+C copies (and never
 * interrupts), Ctrl+C or Cmd+C copies when there is a selection ("copy"),
 * Ctrl+Shift+V and Shift+Insert paste. Ctrl+V stays a control key (0x16);
 * Cmd+V is left to the web view's own paste.
 */
export function clipboardGesture(e: KeyInput): "copy" | "copy-only" | "paste" | null {
  const { key, ctrlKey: ctrl, metaKey: cmd, altKey: alt, shiftKey: shift } = e;
  if (alt) return null;
  const lower = key.toLowerCase();
  if (ctrl && shift && !cmd && lower === "c") return "copy-only";
  if ((ctrl || cmd) && lower === "c") return "copy";
  if (ctrl && shift && !cmd && lower === "v") return "paste";
  if (shift && !ctrl && !cmd && key === "Insert") return "paste";
  return null;
}

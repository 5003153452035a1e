import { useCallback, useEffect, useState } from "react";

export const terminalFonts: readonly { value: string; label: string }[] = [
  { value: "JetBrains Mono", label: "JetBrains Mono" },
  { value: "Menlo", label: "Menlo" },
  { value: "SF Mono", label: "SF Mono" },
  { value: "Monaco", label: "Monaco" },
  { value: "Courier New", label: "Courier New" },
  { value: "ui-monospace", label: "System Monospace" },
];

const STORAGE_KEY = "terminal_font";
const CHANGE_EVENT = "terminal-font-change";
const DEFAULT_FONT = "JetBrains Mono";

export function getTerminalFont(): string {
  try {
    return localStorage.getItem(STORAGE_KEY) || DEFAULT_FONT;
  } catch {
    return DEFAULT_FONT;
  }
}

export function setTerminalFont(value: string): void {
  try {
    localStorage.setItem(STORAGE_KEY, value);
  } catch {
    // storage unavailable: the change still reaches open screens below
  }
  window.dispatchEvent(new Event(CHANGE_EVENT));
}

// After the monospace fonts: colour emoji (only for emoji characters, see
// index.css), Japanese and other CJK text, then the symbols agents and TUIs
// print (⏺ ✻ ✶ ⎿, braille spinners). Lines, blocks and powerline arrows are
// drawn from the cell (boxdraw.ts) and need no font.
const FALLBACKS = "'Terminal Emoji', 'Noto Sans Mono CJK JP', 'Noto Sans CJK JP', Symbola";

/** The font family list for a font: the font, then the fallbacks. */
export function terminalFontStack(font: string): string {
  return `'${font}', Menlo, ui-monospace, monospace, ${FALLBACKS}`;
}

/** The current terminal font, following changes made on any screen. */
export function useTerminalFont(): { font: string; setTerminalFont: (value: string) => void } {
  const [font, setFont] = useState(getTerminalFont);
  useEffect(() => {
    const onChange = () => setFont(getTerminalFont());
    window.addEventListener(CHANGE_EVENT, onChange);
    return () => window.removeEventListener(CHANGE_EVENT, onChange);
  }, []);
  const set = useCallback((value: string) => setTerminalFont(value), []);
  return { font, setTerminalFont: set };
}

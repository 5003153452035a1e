// Keys and focus that work everywhere in the workspace.
import { useEffect, useRef, type RefObject } from "react";
import { appWindow, writeClipboardText } from "../../platform";
import { copyToClipboard, type TerminalHandle } from "../../terminal";

/**
 * Copies through the native clipboard, which keeps no-break spaces (the web
 * view's turns them into spaces); the web view's when that fails.
 */
export function copyText(text: string): void {
  writeClipboardText(text).catch(() => copyToClipboard(text));
}

/**
 * Escape leaves full screen (and still reaches the terminal); Command/Control+C
 * (Shift or not) copies the terminal's selection when there is one, else goes
 * on to the terminal.
 */
export function useGlobalKeys(terminal: RefObject<TerminalHandle | null>, off: boolean): void {
  const offRef = useRef(off);
  offRef.current = off;
  useEffect(() => {
    const onKeyDown = (e: KeyboardEvent) => {
      if (offRef.current) return;
      if (e.key === "Escape") {
        appWindow
          .isFullscreen()
          .then((full) => (full ? appWindow.setFullscreen(false) : undefined))
          .catch(() => {});
        return;
      }
      if ((e.key === "c" || e.key === "C") && (e.metaKey || e.ctrlKey)) {
        const term = terminal.current;
        const text = term?.getSelection() ?? "";
        if (!term || text === "") return;
        e.preventDefault();
        e.stopPropagation();
        copyText(text);
        term.clearSelection();
        term.focus(); // the drag that selected took the focus from the terminal's input
      }
    };
    window.addEventListener("keydown", onKeyDown, true);
    return () => window.removeEventListener("keydown", onKeyDown, true);
  }, [terminal]);
}

const TERMINAL_INPUT_LABEL = "Terminal input";

function typingElsewhere(): boolean {
  const el = document.activeElement;
  if (!(el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement)) return false;
  return el.getAttribute("aria-label") !== TERMINAL_INPUT_LABEL;
}

/**
 * The terminal takes the focus at the frame after the active tab changes,
 * after a dialog or an in-place edit closes (its field leaves the focus on the
 * page body), and when the window comes back, unless the user was typing in a
 * form field.
 */
export function useTerminalFocus(
  terminal: RefObject<TerminalHandle | null>,
  activeTabId: string | null,
  dialogOpen = false,
): void {
  useEffect(() => {
    if (activeTabId === null || dialogOpen) return;
    const frame = requestAnimationFrame(() => terminal.current?.focus());
    return () => cancelAnimationFrame(frame);
  }, [terminal, activeTabId, dialogOpen]);

  useEffect(() => {
    const onFocus = () => {
      if (!typingElsewhere()) terminal.current?.focus();
    };
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [terminal]);
}

/**
 * A click in the terminal area focuses the terminal unless it hit a control,
 * or ended a drag that selected text (focusing would clear the selection).
 */
export function focusOnAreaClick(target: EventTarget | null, terminal: TerminalHandle | null) {
  if (target instanceof Element && target.closest("button, a, input, textarea")) return;
  if (terminal?.getSelection()) return;
  terminal?.focus();
}

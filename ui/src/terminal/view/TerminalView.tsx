import {
  useCallback,
  useEffect,
  useImperativeHandle,
  useLayoutEffect,
  useRef,
  useState,
  type CompositionEvent,
  type KeyboardEvent,
  type MouseEvent as ReactMouseEvent,
  type Ref,
} from "react";
import { flushSync } from "react-dom";
import { createTerminal, type TerminalClient } from "../model/emulator";
import { CLIPBOARD_MAX } from "../model/osc";
import type { TerminalModel } from "../model/screen-view";
import { layoutComposition } from "./composition";
import { terminalFontStack, useTerminalFont } from "./font";
import { copyToClipboard } from "./clipboard";
import { clipboardGesture, translateKey } from "./keys";
import { DEFAULT_BG, DEFAULT_FG } from "./palette";
import { CELL_HEIGHT, RowRenderer } from "./renderer";
import { selectFromPadding } from "./paddingDrag";
import { PasteHold, type PasteTarget } from "./paste-hold";
import { selectionText } from "./selection";
import { TerminalMenu, type TerminalMenuItem } from "./TerminalMenu";
import { MAX_WHEEL_REPORTS, WHEEL_STEP, wheelSteps } from "./wheel";

export const FONT_SIZE = 13;
const DEFAULT_CELL_WIDTH = 9;
/** One display frame at 60 Hz. */
const FRAME_MS = 16;
/** Most output drawn at once after a quiet spell: an echo, a prompt, a line. */
const ECHO_MAX = 1024;

export interface TerminalHandle {
  write(text: string): void;
  reset(): void;
  fit(): { cols: number; rows: number };
  focus(): void;
  getSelection(): string;
  clearSelection(): void;
  /**
   * Draws `model` from now on (its screen and scrollback as they are), or the
   * view's own emulator for null. The view's handle is replaced: read it anew.
   */
  showModel?(model: TerminalModel | null): void;
  /** Whether the program asked for pasted text between markers (mode 2004). */
  isBracketedPaste(): boolean;
}

export interface TerminalViewProps {
  onData?: (text: string) => void;
  /**
   * Input with the time stamp of the event that made it (for routing by when
   * it was pressed); when given, it takes the place of `onData`.
   */
  onInput?: (text: string, stamp: number) => void;
  onResize?: (cols: number, rows: number) => void;
  onImagePaste?: (file: File) => void;
  /**
   * The clipboard's image, for a paste that brought none (WebKitGTK hands the
   * page no image data); null when the clipboard holds none.
   */
  clipboardImage?: () => Promise<Blob | null>;
  /** Where a copied selection goes; the web view's clipboard when not given. */
  writeClipboard?: (text: string) => void;
  ref?: Ref<TerminalHandle>;
}

// Remote clipboard writes (OSC 52) only while the user is in this window.
export const clipboardClient: TerminalClient = {
  writeClipboard(text) {
    if (!document.hasFocus() || text.length > CLIPBOARD_MAX) return;
    navigator.clipboard?.writeText(text).catch(() => {});
  },
};

/** The terminal: draws one emulator's viewport and turns input into session text. */
export function TerminalView({
  onData,
  onInput,
  onResize,
  onImagePaste,
  clipboardImage,
  writeClipboard,
  ref,
}: TerminalViewProps) {
  const emuRef = useRef<TerminalModel | null>(null);
  if (emuRef.current === null) emuRef.current = createTerminal(80, 24, 5000, clipboardClient);
  const [model, setModel] = useState<TerminalModel | null>(null);
  const emu = model ?? emuRef.current;

  const surfaceRef = useRef<HTMLDivElement>(null);
  const layerRef = useRef<HTMLDivElement>(null);
  const cursorRef = useRef<HTMLDivElement>(null);
  const inputRef = useRef<HTMLTextAreaElement>(null);
  const rendererRef = useRef<RowRenderer | null>(null);
  const frameRef = useRef(0);
  const wroteAtRef = useRef(-Infinity);
  const wheelRef = useRef(0);
  const composingRef = useRef(false);
  const compositionRef = useRef("");
  const emit = (text: string, stamp: number) => (onInput ? onInput(text, stamp) : onData?.(text));
  const callbacks = useRef({ emit, onResize, onImagePaste, clipboardImage, writeClipboard });
  useLayoutEffect(() => {
    callbacks.current = { emit, onResize, onImagePaste, clipboardImage, writeClipboard };
  });

  const { font } = useTerminalFont();
  const fontStack = terminalFontStack(font);
  const [cellWidth, setCellWidth] = useState(DEFAULT_CELL_WIDTH);
  const cellWidthRef = useRef(cellWidth);
  const [composition, setComposition] = useState("");
  // The right-click menu: where it opened and the selection it would copy.
  const [menu, setMenu] = useState<{ x: number; y: number; selection: string } | null>(null);

  const draw = useCallback(() => {
    frameRef.current = 0;
    const renderer = rendererRef.current;
    if (!renderer) return;
    const cw = cellWidthRef.current;
    renderer.render(emu.getViewportLines(), cw);
    const cursor = cursorRef.current;
    if (cursor) {
      const shown = emu.cursorVisible && emu.viewOffset === 0 && !compositionRef.current;
      cursor.style.display = shown ? "block" : "none";
      cursor.style.left = `${emu.curCol * cw}px`;
      cursor.style.top = `${emu.curRow * CELL_HEIGHT}px`;
      cursor.style.width = `${cw}px`;
    }
    const input = inputRef.current;
    if (input) {
      const { caret } = layoutComposition(compositionRef.current, emu.curRow, emu.curCol, emu.cols);
      input.style.left = `${caret.col * cw}px`;
      input.style.top = `${caret.row * CELL_HEIGHT}px`;
    }
  }, [emu]);

  // At most one redraw per animation frame, however many writes arrive.
  const scheduleDraw = useCallback(() => {
    if (frameRef.current === 0) frameRef.current = requestAnimationFrame(draw);
  }, [draw]);

  // A little output after a quiet spell (a key's echo) is drawn at once: the
  // web view then paints it in its next rendering update, some 3 ms later,
  // instead of after the next animation frame, up to a frame later. Anything
  // else is drawn once a frame: a flood's chunks arrive a long frame apart
  // once drawing it takes longer than a frame, and drawing those at once
  // would draw the screen twice a frame, in a task and again in the frame.
  const drawSoon = useCallback(
    (length: number) => {
      const now = performance.now();
      const quiet = now - wroteAtRef.current >= FRAME_MS;
      wroteAtRef.current = now;
      if (frameRef.current === 0 && quiet && length <= ECHO_MAX) draw();
      else scheduleDraw();
    },
    [draw, scheduleDraw],
  );

  const fit = useCallback((): { cols: number; rows: number } => {
    const surface = surfaceRef.current;
    if (!surface) {
      console.debug("[syncSize] bail: no surface element");
      return { cols: emu.cols, rows: emu.rows };
    }
    const cw = cellWidthRef.current;
    const width = surface.clientWidth;
    const height = surface.clientHeight;
    // A hidden or collapsed surface has no size: shrinking the grid to 1 x 1
    // would reflow away the screen and resize the remote side to match.
    if (width === 0 || height === 0) return { cols: emu.cols, rows: emu.rows };
    const cols = Math.max(1, Math.floor(width / cw));
    const rows = Math.max(1, Math.floor(height / CELL_HEIGHT));
    if (cols !== emu.cols || rows !== emu.rows) {
      console.debug(
        `[syncSize] surface ${width}x${height} cell ${cw}x${CELL_HEIGHT} grid ${cols}x${rows} emulator ${emu.cols}x${emu.rows}`,
      );
      emu.resize(cols, rows);
      callbacks.current.onResize?.(cols, rows);
      scheduleDraw();
    }
    return { cols, rows };
  }, [emu, scheduleDraw]);

  // The paste in progress, if any, and the input held behind it.
  const pasteRef = useRef<PasteHold | null>(null);

  // No fit here: the surface's size observer keeps the grid fitted, and a
  // layout read on every key would cost each key's echo.
  const send = useCallback(
    (text: string, stamp: number) => {
      // Only a scrolled-back view needs a redraw here: one on every key would
      // make the key's echo, a moment later, wait for the next frame.
      if (emu.viewOffset !== 0) {
        emu.resetViewport();
        scheduleDraw();
      }
      if (pasteRef.current?.hold(text, stamp)) return;
      callbacks.current.emit(text, stamp);
    },
    [emu, scheduleDraw],
  );

  /** The selected text of the drawn rows, or the page's when it lies elsewhere. */
  const getSelection = useCallback((): string => {
    const layer = layerRef.current;
    const selection = window.getSelection();
    const cells = layer && selectionText(selection, layer, rendererRef.current?.lines ?? []);
    return cells ?? selection?.toString() ?? "";
  }, []);

  useImperativeHandle(
    ref,
    () => ({
      write(text) {
        emu.write(text);
        drawSoon(text.length);
      },
      reset() {
        emu.reset();
        scheduleDraw();
      },
      fit,
      focus() {
        inputRef.current?.focus();
      },
      getSelection,
      clearSelection() {
        window.getSelection()?.removeAllRanges();
      },
      showModel(next) {
        flushSync(() => setModel(next));
      },
      isBracketedPaste: () => emu.bracketedPaste,
    }),
    [emu, fit, scheduleDraw, drawSoon, getSelection],
  );

  // First drawing: renderer, focus, size observation.
  useLayoutEffect(() => {
    rendererRef.current = new RowRenderer(layerRef.current!);
    draw();
    inputRef.current?.focus();
    const stopPadding = selectFromPadding(surfaceRef.current!, layerRef.current!);
    return () => {
      stopPadding();
      if (frameRef.current) cancelAnimationFrame(frameRef.current);
      frameRef.current = 0;
      rendererRef.current?.dispose();
      rendererRef.current = null;
    };
  }, [draw]);

  useEffect(() => {
    const surface = surfaceRef.current;
    if (!surface) {
      console.debug("[Terminal RO] no root, bail");
      return;
    }
    fit();
    if (typeof ResizeObserver === "undefined") return;
    console.debug(`[Terminal RO] mount, observing ${surface.clientWidth}x${surface.clientHeight}`);
    const observer = new ResizeObserver(() => {
      console.debug("[Terminal RO] fired");
      fit();
    });
    observer.observe(surface);
    return () => {
      console.debug("[Terminal RO] unmount");
      observer.disconnect();
    };
  }, [fit]);

  // Cell width: measured once per font stack.
  useLayoutEffect(() => {
    const probe = document.createElement("span");
    probe.style.cssText = `position:absolute;visibility:hidden;white-space:pre;font:${FONT_SIZE}px ${fontStack};`;
    probe.textContent = "M".repeat(20);
    document.body.appendChild(probe);
    const width = probe.getBoundingClientRect().width / 20;
    probe.remove();
    if (width > 0) setCellWidth(width);
  }, [fontStack]);

  useEffect(() => {
    cellWidthRef.current = cellWidth;
    fit();
    scheduleDraw();
  }, [cellWidth, fit, scheduleDraw]);

  useEffect(() => {
    compositionRef.current = composition;
    scheduleDraw();
  }, [composition, scheduleDraw]);

  // Wheel: a native listener, since React's is passive and cannot prevent scrolling.
  useEffect(() => {
    const surface = surfaceRef.current!;
    const onWheel = (e: WheelEvent) => {
      const { steps, remainder } = wheelSteps(wheelRef.current, e.deltaY, WHEEL_STEP);
      wheelRef.current = remainder;
      const tracking = emu.mouseTracking !== 0;
      if (steps === 0) {
        if (tracking) e.preventDefault();
        return;
      }
      if (tracking) {
        e.preventDefault();
        const rect = surface.getBoundingClientRect();
        const cw = cellWidthRef.current;
        const clamp = (v: number, hi: number) => Math.max(1, Math.min(hi, v));
        const col = clamp(Math.floor((e.clientX - rect.left) / cw) + 1, emu.cols);
        const row = clamp(Math.floor((e.clientY - rect.top) / CELL_HEIGHT) + 1, emu.rows);
        const report = emu.encodeMouseReport(steps < 0 ? 64 : 65, col, row);
        const reports = report.repeat(Math.min(Math.abs(steps), MAX_WHEEL_REPORTS));
        callbacks.current.emit(reports, e.timeStamp);
        return;
      }
      if (emu.altScreenActive) return;
      if (emu.scrollViewport(-steps) !== 0) {
        e.preventDefault();
        scheduleDraw();
      }
    };
    surface.addEventListener("wheel", onWheel, { passive: false });
    return () => surface.removeEventListener("wheel", onWheel);
  }, [emu, scheduleDraw]);

  const focusInput = () => {
    const input = inputRef.current;
    if (input && document.activeElement !== input) input.focus();
  };

  // The paste reads the view through this, as of the last drawing.
  const pasteTargetRef = useRef<PasteTarget | null>(null);
  useLayoutEffect(() => {
    pasteTargetRef.current = {
      send,
      bracketed: () => emu.bracketedPaste,
      focusInput,
      onImagePaste: callbacks.current.onImagePaste,
      clipboardImage: callbacks.current.clipboardImage,
    };
  });
  const pasteHold = () => (pasteRef.current ??= new PasteHold(() => pasteTargetRef.current!));

  // Copy and paste, from the keys and from the menu alike.
  const copySelection = (selected: string) => {
    (callbacks.current.writeClipboard ?? copyToClipboard)(selected);
    window.getSelection()?.removeAllRanges();
    focusInput();
  };
  const paste = (stamp?: number) => pasteHold().paste(stamp);

  // Keys reach the surface from the hidden input, and from the surface itself
  // while a mouse selection holds the focus there.
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const native = e.nativeEvent;
    // 229: the input method owns this key (the Enter that confirms a composition).
    if (composingRef.current || native.isComposing || native.keyCode === 229) return;
    const gesture = clipboardGesture(e);
    if (gesture === "copy" || gesture === "copy-only") {
      const selected = getSelection();
      if (selected) {
        copySelection(selected);
        e.preventDefault();
        return;
      }
      // Ctrl+Shift+C without a selection does nothing; Ctrl+C goes on (0x03).
      if (gesture === "copy-only") {
        e.preventDefault();
        return;
      }
    }
    if (gesture === "paste") {
      e.preventDefault();
      paste(e.timeStamp);
      return;
    }
    const text = translateKey(e);
    if (text === null) return;
    e.preventDefault();
    send(text, e.timeStamp);
    focusInput();
  };

  const onCompositionStart = (e: CompositionEvent<HTMLTextAreaElement>) => {
    composingRef.current = true;
    setComposition(e.data ?? "");
  };
  const onCompositionUpdate = (e: CompositionEvent<HTMLTextAreaElement>) => {
    setComposition(e.data ?? "");
  };
  const onCompositionEnd = (e: CompositionEvent<HTMLTextAreaElement>) => {
    composingRef.current = false;
    setComposition("");
    if (e.data) send(e.data, e.timeStamp);
    e.currentTarget.value = "";
  };

  const onMouseUp = (e: ReactMouseEvent<HTMLDivElement>) => {
    // The right button's release leaves the focus with the menu it opened.
    if (e.button === 2) return;
    if (!getSelection()) inputRef.current?.focus();
  };

  const onContextMenu = (e: ReactMouseEvent<HTMLDivElement>) => {
    e.preventDefault();
    const rect = e.currentTarget.getBoundingClientRect();
    setMenu({ x: e.clientX - rect.left, y: e.clientY - rect.top, selection: getSelection() });
  };
  const menuItems = (selection: string): TerminalMenuItem[] => [
    { id: "copy", label: "Copy", shortcut: "Ctrl+Shift+C", enabled: selection !== "" },
    { id: "paste", label: "Paste", shortcut: "Ctrl+Shift+V", enabled: true },
  ];
  const onMenuChoose = (id: string) => {
    const selection = menu?.selection ?? "";
    setMenu(null);
    if (id === "copy" && selection) copySelection(selection);
    if (id === "paste") paste();
  };
  const closeMenu = () => {
    setMenu(null);
    // Focusing the input would take a selection away: the surface takes keys too.
    if (getSelection()) surfaceRef.current?.focus();
    else focusInput();
  };

  const { segments } = layoutComposition(composition, emu.curRow, emu.curCol, emu.cols);

  return (
    <div
      ref={surfaceRef}
      className="terminal-surface"
      tabIndex={-1}
      onMouseUp={onMouseUp}
      onKeyDown={onKeyDown}
      onContextMenu={onContextMenu}
      style={{
        position: "relative",
        width: "100%",
        height: "100%",
        overflow: "hidden",
        background: DEFAULT_BG,
        fontFamily: fontStack,
        fontSize: FONT_SIZE,
        lineHeight: `${CELL_HEIGHT}px`,
        outline: "none",
      }}
    >
      <div
        ref={layerRef}
        className="cursor-text"
        style={{ position: "absolute", inset: 0, whiteSpace: "pre", color: DEFAULT_FG }}
      />
      <div
        ref={cursorRef}
        data-testid="terminal-cursor"
        style={{
          position: "absolute",
          height: CELL_HEIGHT,
          background: DEFAULT_FG,
          opacity: 0.6,
          pointerEvents: "none",
        }}
      />
      <textarea
        ref={inputRef}
        aria-label="Terminal input"
        autoCapitalize="off"
        autoCorrect="off"
        autoComplete="off"
        spellCheck={false}
        onCompositionStart={onCompositionStart}
        onCompositionUpdate={onCompositionUpdate}
        onCompositionEnd={onCompositionEnd}
        onPaste={(e) => pasteHold().onPaste(e)}
        onFocus={() => fit()}
        style={{
          position: "absolute",
          width: 1,
          height: CELL_HEIGHT,
          opacity: 0,
          border: "none",
          padding: 0,
          margin: 0,
          outline: "none",
          resize: "none",
          background: "transparent",
          color: "transparent",
          caretColor: "transparent",
          overflow: "hidden",
        }}
      />
      {segments.map((seg) => (
        <div
          key={`${seg.row}:${seg.col}`}
          data-testid="terminal-composition"
          style={{
            position: "absolute",
            left: seg.col * cellWidth,
            top: seg.row * CELL_HEIGHT,
            height: CELL_HEIGHT,
            lineHeight: `${CELL_HEIGHT}px`,
            fontFamily: fontStack,
            fontSize: FONT_SIZE,
            color: DEFAULT_FG,
            background: DEFAULT_BG,
            textDecoration: "underline",
            whiteSpace: "pre",
            pointerEvents: "none",
          }}
        >
          {seg.chars.map((c, i) => (
            <span key={i} style={{ display: "inline-block", width: (c.wide ? 2 : 1) * cellWidth }}>
              {c.ch}
            </span>
          ))}
        </div>
      ))}
      {menu && (
        <TerminalMenu
          x={menu.x}
          y={menu.y}
          bounds={{
            width: surfaceRef.current?.clientWidth ?? 0,
            height: surfaceRef.current?.clientHeight ?? 0,
          }}
          items={menuItems(menu.selection)}
          onChoose={onMenuChoose}
          onClose={closeMenu}
        />
      )}
    </div>
  );
}

// The window's title bar, drawn by the page: the window is client-side
// decorated, so this strip is where it is moved (drag), maximised (double
// click) and where its buttons sit, placed as the desktop's layout says.
import { useEffect, useRef, useState, type PointerEvent } from "react";
import { appWindow } from "../../platform";
import { Icon } from "./Icon";
import {
  DEFAULT_LAYOUT,
  parseDecorationLayout,
  type ButtonLayout,
  type WindowButton,
} from "./windowButtons";

const TITLE = "Orvella";

function useDecorations() {
  const [layout, setLayout] = useState<ButtonLayout>(() => parseDecorationLayout(DEFAULT_LAYOUT));
  const doubleClickMs = useRef(400);
  useEffect(() => {
    let live = true;
    appWindow
      .decorations()
      .then((d) => {
        if (!live || !d) return;
        setLayout(parseDecorationLayout(d.layout ?? DEFAULT_LAYOUT));
        if (d.doubleClickMs > 0) doubleClickMs.current = d.doubleClickMs;
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);
  return { layout, doubleClickMs };
}

/** Whether the window is maximised, asked again whenever the page's size changes. */
function useMaximized() {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    let live = true;
    const check = () =>
      appWindow
        .isMaximized()
        .then((value) => live && setMaximized(value === true))
        .catch(() => {});
    check();
    window.addEventListener("resize", check);
    return () => {
      live = false;
      window.removeEventListener("resize", check);
    };
  }, []);
  return maximized;
}

const BUTTONS: Record<WindowButton, { label: string; act: () => Promise<void> }> = {
  minimize: { label: "Minimize", act: appWindow.minimize },
  maximize: { label: "Maximize", act: appWindow.toggleMaximize },
  close: { label: "Close", act: appWindow.close },
};

function WindowButtons({ names, maximized }: { names: WindowButton[]; maximized: boolean }) {
  return (
    <div className="flex h-full shrink-0">
      {names.map((name) => {
        const icon =
          name === "close"
            ? "close"
            : name === "minimize"
              ? "remove"
              : maximized
                ? "filter_none"
                : "crop_square";
        const label = name === "maximize" && maximized ? "Restore" : BUTTONS[name].label;
        return (
          <button
            key={name}
            type="button"
            data-testid={`window-${name}`}
            aria-label={label}
            title={label}
            className={`flex h-full w-11 items-center justify-center text-gray-400 ${
              name === "close"
                ? "hover:bg-red-600 hover:text-white"
                : "hover:bg-[#26262c] hover:text-gray-100"
            }`}
            onClick={() => void BUTTONS[name].act().catch(() => {})}
          >
            <Icon name={icon} size={name === "maximize" ? 15 : 18} />
          </button>
        );
      })}
    </div>
  );
}

/** The strip at the top of the window by which it is moved; also its title bar. */
export function DragStrip() {
  const { layout, doubleClickMs } = useDecorations();
  const maximized = useMaximized();
  const lastPress = useRef(-Infinity);

  const onPointerDown = (e: PointerEvent) => {
    if ((e.target as Element).closest?.("button")) return; // the buttons act on click
    e.stopPropagation();
    e.preventDefault();
    // A second press soon after the first maximises (or restores) instead.
    if (e.button === 0 && e.timeStamp - lastPress.current < doubleClickMs.current) {
      lastPress.current = -Infinity;
      appWindow.toggleMaximize().catch(() => {});
      return;
    }
    lastPress.current = e.button === 0 ? e.timeStamp : -Infinity;
    appWindow.startDragging().catch(() => {});
  };

  return (
    <div
      data-testid="drag-strip"
      className="relative flex h-8 w-full shrink-0 items-stretch justify-between border-b border-[#1a1a1f] bg-[#111] select-none"
      onPointerDown={onPointerDown}
    >
      <WindowButtons names={layout.left} maximized={maximized} />
      <span className="pointer-events-none absolute inset-0 flex items-center justify-center text-xs text-gray-500">
        {TITLE}
      </span>
      <WindowButtons names={layout.right} maximized={maximized} />
    </div>
  );
}

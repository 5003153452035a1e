import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";

/** One entry of the terminal's own menu. */
export interface TerminalMenuItem {
  id: string;
  label: string;
  /** The key that does the same, shown beside the label. */
  shortcut: string;
  enabled: boolean;
}

export interface TerminalMenuProps {
  /** Where the pointer was, in the surface's coordinates. */
  x: number;
  y: number;
  /** The surface's size, which the menu stays inside. */
  bounds: { width: number; height: number };
  items: TerminalMenuItem[];
  onChoose(id: string): void;
  onClose(): void;
}

const WIDTH = 200;
const ITEM_HEIGHT = 26;
const PADDING = 4;

/**
 * The terminal's right-click menu, as Linux terminals have one: drawn by the
 * page (the web view's own menu would offer a browser's navigation). It takes
 * the keyboard while it is open; Escape, a press elsewhere, or the window
 * losing the focus closes it.
 */
export function TerminalMenu({ x, y, bounds, items, onChoose, onClose }: TerminalMenuProps) {
  const menuRef = useRef<HTMLDivElement>(null);
  const enabled = items.filter((i) => i.enabled);
  const [active, setActive] = useState(enabled[0]?.id ?? null);
  const close = useRef(onClose);
  useLayoutEffect(() => {
    close.current = onClose;
  });

  useEffect(() => {
    menuRef.current?.focus();
    const away = (e: Event) => {
      if (!menuRef.current?.contains(e.target as Node)) close.current();
    };
    const blur = () => close.current();
    document.addEventListener("mousedown", away, true);
    document.addEventListener("wheel", away, true);
    window.addEventListener("blur", blur);
    window.addEventListener("resize", blur);
    return () => {
      document.removeEventListener("mousedown", away, true);
      document.removeEventListener("wheel", away, true);
      window.removeEventListener("blur", blur);
      window.removeEventListener("resize", blur);
    };
  }, []);

  const height = items.length * ITEM_HEIGHT + 2 * PADDING;
  const left = Math.max(0, Math.min(x, bounds.width - WIDTH));
  const top = Math.max(0, Math.min(y, bounds.height - height));

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    // Keys in the menu are the menu's: none of them reaches the session.
    e.stopPropagation();
    e.preventDefault();
    if (e.key === "Escape") return onClose();
    if (e.key === "Enter" || e.key === " ") {
      if (active) onChoose(active);
      return;
    }
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      if (enabled.length === 0) return;
      const at = enabled.findIndex((i) => i.id === active);
      const step = e.key === "ArrowDown" ? 1 : -1;
      setActive(enabled[(at + step + enabled.length) % enabled.length].id);
    }
  };

  return (
    <div
      ref={menuRef}
      role="menu"
      aria-label="Terminal"
      tabIndex={-1}
      data-testid="terminal-menu"
      onKeyDown={onKeyDown}
      // A press in the menu keeps the selection and the focus where they are.
      onMouseDown={(e) => {
        e.stopPropagation();
        e.preventDefault();
      }}
      onMouseUp={(e) => e.stopPropagation()}
      onContextMenu={(e) => {
        e.stopPropagation();
        e.preventDefault();
      }}
      style={{
        position: "absolute",
        left,
        top,
        width: WIDTH,
        padding: `${PADDING}px 0`,
        background: "#1c1c21",
        border: "1px solid #2e2e35",
        borderRadius: 6,
        boxShadow: "0 6px 20px rgba(0,0,0,0.5)",
        fontFamily: "system-ui, sans-serif",
        fontSize: 13,
        lineHeight: `${ITEM_HEIGHT}px`,
        color: "#e5e5e5",
        whiteSpace: "nowrap",
        userSelect: "none",
        outline: "none",
        zIndex: 10,
      }}
    >
      {items.map((item) => (
        <div
          key={item.id}
          role="menuitem"
          aria-disabled={!item.enabled}
          onMouseEnter={() => item.enabled && setActive(item.id)}
          onClick={(e) => {
            e.stopPropagation();
            if (item.enabled) onChoose(item.id);
          }}
          style={{
            display: "flex",
            justifyContent: "space-between",
            height: ITEM_HEIGHT,
            padding: "0 12px",
            cursor: "default",
            color: item.enabled ? "#e5e5e5" : "#6b6b75",
            background: item.enabled && item.id === active ? "#2f4f7f" : "transparent",
          }}
        >
          <span>{item.label}</span>
          <span style={{ color: item.enabled ? "#9a9aa5" : "#55555e" }}>{item.shortcut}</span>
        </div>
      ))}
    </div>
  );
}

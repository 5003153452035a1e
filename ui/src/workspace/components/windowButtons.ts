// The window buttons of the title bar, placed as the desktop asks through
// GTK's `gtk-decoration-layout` ("icon,menu:minimize,maximize,close": the
// names before the colon go on the left, those after it on the right).

export type WindowButton = "minimize" | "maximize" | "close";

export interface ButtonLayout {
  left: WindowButton[];
  right: WindowButton[];
}

/** What GTK itself falls back to when nothing is configured. */
export const DEFAULT_LAYOUT = "menu:minimize,maximize,close";

const KNOWN = new Set<string>(["minimize", "maximize", "close"]);

/** The buttons of a layout; names the page does not draw (icon, menu, appmenu, spacer) are left out. */
export function parseDecorationLayout(layout: string): ButtonLayout {
  const [left = "", right = ""] = layout.split(":", 2);
  const side = (part: string) => {
    const names = part
      .split(",")
      .map((name) => name.trim())
      .filter((name): name is WindowButton => KNOWN.has(name));
    return [...new Set(names)];
  };
  const l = side(left);
  // A button named on both sides is drawn once, on the left as GTK does.
  return { left: l, right: side(right).filter((name) => !l.includes(name)) };
}

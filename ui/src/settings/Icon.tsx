import type { CSSProperties } from "react";

/** One Material Symbols glyph, named by its ligature; decorative only. */
export function Icon({
  name,
  size = 20,
  color,
  style,
  className = "",
}: {
  name: string;
  size?: number;
  color?: string;
  style?: CSSProperties;
  className?: string;
}) {
  return (
    <span
      aria-hidden="true"
      className={`material-symbols-outlined ${className}`.trim()}
      style={{ fontSize: size, lineHeight: 1, color, ...style }}
    >
      {name}
    </span>
  );
}

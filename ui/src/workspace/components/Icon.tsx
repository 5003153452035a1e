import type { CSSProperties } from "react";

export interface IconProps {
  name: string;
  size?: number;
  color?: string;
  style?: CSSProperties;
  className?: string;
}

/** One glyph of the icon font, named by its ligature; decorative only. */
export function Icon({ name, size = 20, color, style, className }: IconProps) {
  return (
    <span
      className={className ? `material-symbols-outlined ${className}` : "material-symbols-outlined"}
      aria-hidden="true"
      style={{ fontSize: size, lineHeight: 1, color, ...style }}
    >
      {name}
    </span>
  );
}

// Cells whose drawing must not depend on a font. Box drawing, block elements,
// braille and powerline arrows are drawn from the cell's own geometry (a mask
// over the cell in its text colour), so lines join across rows and columns at
// any cell size and fonts without these glyphs show no gaps. Other symbols
// that usually come from a fallback font (⏺ ✻ ⎿, emoji) keep their text but are
// held to their cells' width, so a wider fallback glyph cannot push the rest
// of the row out of its columns.

/** How a cell is drawn: 0 as text, 1 from the cell geometry, 2 as text held to its cells. */
const enum Kind {
  Text = 0,
  Drawn = 1,
  Held = 2,
}

function kindOf(code: number): Kind {
  if (code < 0x2190) return Kind.Text;
  if (code >= 0x2500 && code <= 0x259f) return Kind.Drawn;
  if (code >= 0x2800 && code <= 0x28ff) return Kind.Drawn;
  if (code >= 0xe0b0 && code <= 0xe0b7) return Kind.Drawn;
  if (code <= 0x23ff) return Kind.Held; // arrows, mathematical operators, technical
  if (code >= 0x25a0 && code <= 0x27bf) return Kind.Held; // shapes, symbols, dingbats
  if (code >= 0x2b00 && code <= 0x2bff) return Kind.Held;
  if (code >= 0xe000 && code <= 0xf8ff) return Kind.Held; // private use: icon fonts
  if (code >= 0xd800 && code <= 0xdbff) return Kind.Held; // emoji and other astral characters
  return Kind.Text;
}

const isLowSurrogate = (code: number) => code >= 0xdc00 && code <= 0xdfff;

/**
 * The end of the run of cells from `start` that is drawn or held (same kind,
 * same attributes), or `start` when the cell there is plain text.
 */
export function cellGlyphEnd(
  chars: Uint16Array,
  fg: Uint32Array,
  bg: Uint32Array,
  start: number,
): number {
  const kind = kindOf(chars[start]);
  if (kind === Kind.Text) return start;
  const step = (at: number) =>
    chars[at] >= 0xd800 && chars[at] <= 0xdbff && isLowSurrogate(chars[at + 1]) ? 2 : 1;
  // A high surrogate without its low half stays text.
  if (chars[start] >= 0xd800 && chars[start] <= 0xdbff && !isLowSurrogate(chars[start + 1]))
    return start;
  let end = start + step(start);
  while (
    end < chars.length &&
    kindOf(chars[end]) === kind &&
    fg[end] === fg[start] &&
    bg[end] === bg[start]
  ) {
    if (chars[end] >= 0xd800 && chars[end] <= 0xdbff && !isLowSurrogate(chars[end + 1])) break;
    end += step(end);
  }
  return end;
}

/**
 * The element for cells [start, end): exactly (end - start) cells wide, its
 * text the cells' characters (so selections and copies keep them).
 */
export function cellGlyphRun(
  doc: Document,
  chars: Uint16Array,
  start: number,
  end: number,
  cellWidth: number,
  cellHeight: number,
): HTMLSpanElement {
  const text = String.fromCharCode(...chars.subarray(start, end));
  const outer = doc.createElement("span");
  outer.style.cssText =
    `display:inline-block;vertical-align:top;width:${(end - start) * cellWidth}px;` +
    `height:${cellHeight}px;`;
  if (kindOf(chars[start]) !== Kind.Drawn) {
    outer.textContent = text;
    return outer;
  }
  const inner = doc.createElement("span");
  const mask = `url("${maskUrl(text, cellWidth, cellHeight)}")`;
  inner.style.cssText =
    "display:block;width:100%;height:100%;background-color:currentColor;" +
    "-webkit-text-fill-color:transparent;";
  inner.style.setProperty("-webkit-mask-image", mask);
  inner.style.setProperty("-webkit-mask-size", "100% 100%");
  inner.style.setProperty("mask-image", mask);
  inner.style.setProperty("mask-size", "100% 100%");
  inner.textContent = text;
  outer.appendChild(inner);
  return outer;
}

// ---- the masks ---------------------------------------------------------------

// Bounded: a mask is a few hundred bytes a cell.
const MAX_MASKS = 512;
const masks = new Map<string, string>();

function maskUrl(text: string, w: number, h: number): string {
  const key = `${w}:${h}:${text}`;
  let url = masks.get(key);
  if (url === undefined) {
    if (masks.size >= MAX_MASKS) masks.clear();
    let body = "";
    for (let i = 0; i < text.length; i++) body += glyphSvg(text.charCodeAt(i), i * w, w, h);
    const svg =
      `<svg xmlns="http://www.w3.org/2000/svg" width="${text.length * w}" height="${h}" ` +
      `viewBox="0 0 ${text.length * w} ${h}" shape-rendering="crispEdges">${body}</svg>`;
    url = "data:image/svg+xml," + encodeURIComponent(svg);
    masks.set(key, url);
  }
  return url;
}

/** The SVG elements of one glyph in the cell at x (width w, height h). */
export function glyphSvg(code: number, x: number, w: number, h: number): string {
  if (code >= 0x2580 && code <= 0x259f) return blockSvg(code, x, w, h);
  if (code >= 0x2800) {
    return code <= 0x28ff ? brailleSvg(code - 0x2800, x, w, h) : powerlineSvg(code, x, w, h);
  }
  return boxSvg(code, x, w, h);
}

const n = (v: number) => Math.round(v * 100) / 100;
const rect = (x: number, y: number, w: number, h: number, opacity = 1) =>
  w <= 0 || h <= 0
    ? ""
    : `<rect x="${n(x)}" y="${n(y)}" width="${n(w)}" height="${n(h)}"` +
      (opacity < 1 ? ` fill-opacity="${opacity}"` : "") +
      "/>";
const stroke = (d: string, width: number, fill = "none") =>
  `<path d="${d}" fill="${fill}" stroke="${fill === "none" ? "#000" : "none"}" ` +
  `stroke-width="${n(width)}" shape-rendering="geometricPrecision"/>`;

// ---- box drawing (U+2500–U+257F) ----------------------------------------------

// Arms of each character as four digits: up, right, down, left; 0 none,
// 1 light, 2 heavy, 3 double.
const ARMS: Record<number, string> = {};
const table = (from: number, list: string) =>
  list.split(" ").forEach((arms, i) => arms !== "-" && (ARMS[from + i] = arms));
table(0x2500, "0101 0202 1010 2020 - - - - - - - - 0110 0210 0120 0220");
table(0x2510, "0011 0012 0021 0022 1100 1200 2100 2200 1001 1002 2001 2002 1110 1210 2110 1120");
table(0x2520, "2120 2210 1220 2220 1011 1012 2011 1021 2021 2012 1022 2022 0111 0112 0211 0212");
table(0x2530, "0121 0122 0221 0222 1101 1102 1201 1202 2101 2102 2201 2202 1111 1112 1211 1212");
table(0x2540, "2111 1121 2121 2112 2211 1122 1221 2212 1222 2122 2221 2222 - - - -");
table(0x2550, "0303 3030 0310 0130 0330 0013 0031 0033 1300 3100 3300 1003 3001 3003 1310 3130");
table(0x2560, "3330 1013 3031 3033 0313 0131 0333 1303 3101 3303 1313 3131 3333 - - -");
table(0x2574, "0001 1000 0100 0010 0002 2000 0200 0020 0201 1020 0102 2010");

// Dashed lines: [vertical, heavy, dashes].
const DASHES: Record<number, [boolean, boolean, number]> = {
  0x2504: [false, false, 3],
  0x2505: [false, true, 3],
  0x2506: [true, false, 3],
  0x2507: [true, true, 3],
  0x2508: [false, false, 4],
  0x2509: [false, true, 4],
  0x250a: [true, false, 4],
  0x250b: [true, true, 4],
  0x254c: [false, false, 2],
  0x254d: [false, true, 2],
  0x254e: [true, false, 2],
  0x254f: [true, true, 2],
};

function boxSvg(code: number, x: number, w: number, h: number): string {
  const light = Math.max(1, Math.round(h / 16));
  const heavy = light * 2;
  // Stroke positions snapped to whole pixels of the cell.
  const cx = x + Math.round(w / 2 - light / 2);
  const cy = Math.floor(h / 2 - light / 2);
  const dash = DASHES[code];
  if (dash) return dashSvg(dash, x, w, h, cx, cy, dash[1] ? heavy : light);
  if (code >= 0x256d && code <= 0x2573) return arcSvg(code, x, w, h, light);
  const arms = ARMS[code];
  if (!arms) return "";
  const [up, right, down, left] = [...arms].map(Number);
  const gap = light + 1; // double lines: strokes this far either side of the centre
  const width = (arm: number) => (arm === 2 ? heavy : light);
  const off = (arm: number) => (arm === 2 ? Math.floor((heavy - light) / 2) : 0);
  // How far into the cell the strokes across the centre reach, so that arms
  // meet without notches: [start, end) of the vertical strokes in x and of the
  // horizontal strokes in y.
  const span = (a: number, b: number, centre: number): [number, number] => {
    if (a === 3 || b === 3) {
      const both = a === 3 && b === 3;
      return both ? [centre + gap, centre - gap + light] : [centre - gap, centre + gap + light];
    }
    const arms = [a, b].filter(Boolean);
    if (!arms.length) return [centre, centre + light];
    return [
      Math.min(...arms.map((arm) => centre - off(arm))),
      Math.max(...arms.map((arm) => centre - off(arm) + width(arm))),
    ];
  };
  const [vFrom, vTo] = span(up, down, cx);
  const [hFrom, hTo] = span(left, right, cy);
  const vDouble = up === 3 || down === 3;
  const hDouble = left === 3 || right === 3;
  let out = "";

  // Arms from the cell's edges to the centre. A stroke of a double arm stops
  // at the nearer stroke of a crossing double line when an arm leaves on its
  // side, and at the farther one otherwise (the outside of a corner).
  if (left === 3 || right === 3) {
    for (const side of [-1, 1]) {
      const y = cy + side * gap;
      const crossing = side < 0 ? up : down;
      if (left === 3) {
        const end = !vDouble ? vTo : crossing ? cx - gap + light : cx + gap + light;
        out += rect(x, y, end - x, light);
      }
      if (right === 3) {
        const from = !vDouble ? vFrom : crossing ? cx + gap : cx - gap;
        out += rect(from, y, x + w - from, light);
      }
    }
  }
  if (up === 3 || down === 3) {
    for (const side of [-1, 1]) {
      const sx = cx + side * gap;
      const crossing = side < 0 ? left : right;
      if (up === 3) {
        const end = !hDouble ? hTo : crossing ? cy - gap + light : cy + gap + light;
        out += rect(sx, 0, light, end);
      }
      if (down === 3) {
        const from = !hDouble ? hFrom : crossing ? cy + gap : cy - gap;
        out += rect(sx, from, light, h - from);
      }
    }
  }
  if (left === 1 || left === 2) out += rect(x, cy - off(left), vTo - x, width(left));
  if (right === 1 || right === 2) out += rect(vFrom, cy - off(right), x + w - vFrom, width(right));
  if (up === 1 || up === 2) out += rect(cx - off(up), 0, width(up), hTo);
  if (down === 1 || down === 2) out += rect(cx - off(down), hFrom, width(down), h - hFrom);
  return out;
}

function dashSvg(
  [vertical, , count]: [boolean, boolean, number],
  x: number,
  w: number,
  h: number,
  cx: number,
  cy: number,
  t: number,
): string {
  const length = vertical ? h : w;
  const step = length / count;
  let out = "";
  for (let i = 0; i < count; i++) {
    const from = i * step + step / 4;
    out += vertical ? rect(cx, from, t, step / 2) : rect(x + from, cy, step / 2, t);
  }
  return out;
}

// Rounded corners (╭ ╮ ╯ ╰) and diagonals (╱ ╲ ╳).
function arcSvg(code: number, x: number, w: number, h: number, t: number): string {
  const mx = x + Math.round(w / 2 - t / 2) + t / 2;
  const my = Math.floor(h / 2 - t / 2) + t / 2;
  const r = Math.min(mx - x, my, x + w - mx, h - my);
  switch (code) {
    case 0x256d: // ╭ down and right
      return stroke(
        `M${n(mx)} ${h}V${n(my + r)}A${n(r)} ${n(r)} 0 0 1 ${n(mx + r)} ${n(my)}H${n(x + w)}`,
        t,
      );
    case 0x256e: // ╮ down and left
      return stroke(
        `M${n(mx)} ${h}V${n(my + r)}A${n(r)} ${n(r)} 0 0 0 ${n(mx - r)} ${n(my)}H${n(x)}`,
        t,
      );
    case 0x256f: // ╯ up and left
      return stroke(
        `M${n(mx)} 0V${n(my - r)}A${n(r)} ${n(r)} 0 0 1 ${n(mx - r)} ${n(my)}H${n(x)}`,
        t,
      );
    case 0x2570: // ╰ up and right
      return stroke(
        `M${n(mx)} 0V${n(my - r)}A${n(r)} ${n(r)} 0 0 0 ${n(mx + r)} ${n(my)}H${n(x + w)}`,
        t,
      );
    case 0x2571:
      return stroke(`M${n(x + w)} 0L${n(x)} ${h}`, t);
    case 0x2572:
      return stroke(`M${n(x)} 0L${n(x + w)} ${h}`, t);
    default:
      return stroke(`M${n(x + w)} 0L${n(x)} ${h}M${n(x)} 0L${n(x + w)} ${h}`, t);
  }
}

// ---- block elements (U+2580–U+259F) -------------------------------------------

// Quadrants: upper left, upper right, lower left, lower right.
const QUADRANTS: Record<number, number> = {
  0x2596: 0b0010,
  0x2597: 0b0001,
  0x2598: 0b1000,
  0x2599: 0b1011,
  0x259a: 0b1001,
  0x259b: 0b1110,
  0x259c: 0b1101,
  0x259d: 0b0100,
  0x259e: 0b0110,
  0x259f: 0b0111,
};

function blockSvg(code: number, x: number, w: number, h: number): string {
  if (code === 0x2580) return rect(x, 0, w, Math.round(h / 2));
  if (code >= 0x2581 && code <= 0x2588) {
    const part = Math.round(((code - 0x2580) * h) / 8);
    return rect(x, h - part, w, part);
  }
  if (code >= 0x2589 && code <= 0x258f) return rect(x, 0, (w * (0x2590 - code)) / 8, h);
  if (code === 0x2590) return rect(x + w / 2, 0, w / 2, h);
  if (code >= 0x2591 && code <= 0x2593) return rect(x, 0, w, h, (code - 0x2590) / 4);
  if (code === 0x2594) return rect(x, 0, w, Math.round(h / 8));
  if (code === 0x2595) return rect(x + (w * 7) / 8, 0, w / 8, h);
  const q = QUADRANTS[code] ?? 0;
  const hh = Math.round(h / 2);
  return (
    (q & 0b1000 ? rect(x, 0, w / 2, hh) : "") +
    (q & 0b0100 ? rect(x + w / 2, 0, w / 2, hh) : "") +
    (q & 0b0010 ? rect(x, hh, w / 2, h - hh) : "") +
    (q & 0b0001 ? rect(x + w / 2, hh, w / 2, h - hh) : "")
  );
}

// ---- braille (U+2800–U+28FF) ---------------------------------------------------

// Dot i of the pattern: its column and row in the 2 × 4 grid.
const BRAILLE_DOTS: [number, number][] = [
  [0, 0],
  [0, 1],
  [0, 2],
  [1, 0],
  [1, 1],
  [1, 2],
  [0, 3],
  [1, 3],
];

function brailleSvg(bits: number, x: number, w: number, h: number): string {
  const r = Math.max(0.75, Math.min(w / 7, h / 14));
  let d = "";
  BRAILLE_DOTS.forEach(([col, row], i) => {
    if (!(bits & (1 << i))) return;
    const px = x + (w * (1 + 2 * col)) / 4;
    const py = (h * (1 + 2 * row)) / 8;
    d += `M${n(px - r)} ${n(py)}a${n(r)} ${n(r)} 0 1 0 ${n(2 * r)} 0a${n(r)} ${n(r)} 0 1 0 ${n(-2 * r)} 0`;
  });
  return d ? stroke(d, 0, "#000") : "";
}

// ---- powerline (U+E0B0–U+E0B7) -------------------------------------------------

function powerlineSvg(code: number, x: number, w: number, h: number): string {
  const t = Math.max(1, Math.round(h / 16));
  const r = x + w;
  switch (code) {
    case 0xe0b0:
      return stroke(`M${n(x)} 0L${n(r)} ${h / 2}L${n(x)} ${h}Z`, 0, "#000");
    case 0xe0b1:
      return stroke(`M${n(x)} 0L${n(r)} ${h / 2}L${n(x)} ${h}`, t);
    case 0xe0b2:
      return stroke(`M${n(r)} 0L${n(x)} ${h / 2}L${n(r)} ${h}Z`, 0, "#000");
    case 0xe0b3:
      return stroke(`M${n(r)} 0L${n(x)} ${h / 2}L${n(r)} ${h}`, t);
    case 0xe0b4:
      return stroke(`M${n(x)} 0A${n(w)} ${h / 2} 0 0 1 ${n(x)} ${h}Z`, 0, "#000");
    case 0xe0b5:
      return stroke(`M${n(x)} 0A${n(w)} ${h / 2} 0 0 1 ${n(x)} ${h}`, t);
    case 0xe0b6:
      return stroke(`M${n(r)} 0A${n(w)} ${h / 2} 0 0 0 ${n(r)} ${h}Z`, 0, "#000");
    default:
      return stroke(`M${n(r)} 0A${n(w)} ${h / 2} 0 0 0 ${n(r)} ${h}`, t);
  }
}

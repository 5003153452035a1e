import { describe, expect, it } from "vitest";
import { cellStyle, palette256 } from "./palette";
import type { CellAttrs } from "../model/attrs";
import { terminalFontStack } from "./font";

const base: CellAttrs = {
  fg: -1,
  bg: -1,
  bold: false,
  dim: false,
  italic: false,
  underline: false,
  inverse: false,
  strikethrough: false,
};

describe("palette", () => {
  it.each([
    [0, "#000000"],
    [1, "#cd3131"],
    [8, "#666666"],
    [15, "#e5e5e5"],
    [16, "#000000"],
    [196, "#ff0000"],
    [231, "#ffffff"],
    [232, "#080808"],
    [244, "#808080"],
    [255, "#eeeeee"],
  ])("index %i is %s", (i, colour) => expect(palette256[i]).toBe(colour));
});

describe("cell style", () => {
  it.each([
    ["default", {}, { color: "#d4d4d4" }],
    ["inverse default", { inverse: true }, { color: "#0a0a0a", background: "#d4d4d4" }],
    ["background equal to the surface", { bgRgb: "#0a0a0a" }, { color: "#d4d4d4" }],
    ["rgb over index", { fg: 1, fgRgb: "#102030" }, { color: "#102030" }],
    ["index above 255", { fg: 300, bg: 300 }, {}],
    [
      "flags",
      { bold: true, dim: true, italic: true, underline: true, strikethrough: true },
      {
        color: "#d4d4d4",
        fontWeight: "bold",
        opacity: 0.6,
        fontStyle: "italic",
        textDecoration: "underline line-through",
      },
    ],
  ])("%s", (_name, attrs, style) => {
    expect(cellStyle({ ...base, ...attrs })).toEqual(style);
  });

  it("builds the font stack", () => {
    expect(terminalFontStack("ui-monospace")).toBe(
      "'ui-monospace', Menlo, ui-monospace, monospace, " +
        "'Terminal Emoji', 'Noto Sans Mono CJK JP', 'Noto Sans CJK JP', Symbola",
    );
  });
});

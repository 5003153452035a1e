import { describe, expect, it } from "vitest";
import { parseDecorationLayout } from "./windowButtons";

describe("parseDecorationLayout", () => {
  it.each([
    ["menu:minimize,maximize,close", [], ["minimize", "maximize", "close"]],
    ["appmenu:close", [], ["close"]],
    ["close,minimize,maximize:", ["close", "minimize", "maximize"], []],
    ["icon:minimize, spacer ,close", [], ["minimize", "close"]],
    ["close", ["close"], []],
    ["", [], []],
    ["close:close,maximize", ["close"], ["maximize"]],
  ])("%j", (layout, left, right) => {
    expect(parseDecorationLayout(layout)).toEqual({ left, right });
  });
});

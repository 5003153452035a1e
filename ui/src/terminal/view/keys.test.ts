import { describe, expect, it } from "vitest";
import { clipboardGesture, translateKey, type KeyInput } from "./keys";
import { layoutComposition } from "./composition";
import { wheelSteps } from "./wheel";

const key = (k: string, mods: Partial<KeyInput> = {}): KeyInput => ({
  key: k,
  ctrlKey: false,
  metaKey: false,
  altKey: false,
  shiftKey: false,
  ...mods,
});

describe("clipboard gestures", () => {
  it.each([
    ["Ctrl+Shift+C", key("C", { ctrlKey: true, shiftKey: true }), "copy-only"],
    ["Ctrl+C", key("c", { ctrlKey: true }), "copy"],
    ["Cmd+C", key("c", { metaKey: true }), "copy"],
    ["Ctrl+Shift+V", key("V", { ctrlKey: true, shiftKey: true }), "paste"],
    ["Shift+Insert", key("Insert", { shiftKey: true }), "paste"],
    ["Ctrl+V stays a control key", key("v", { ctrlKey: true }), null],
    ["Insert", key("Insert"), null],
    ["Ctrl+Alt+C", key("c", { ctrlKey: true, altKey: true }), null],
  ])("%s", (_name, input, expected) => expect(clipboardGesture(input)).toBe(expected));
});

describe("key translation", () => {
  it.each([
    ["Enter", key("Enter"), "\r"],
    ["Shift+Enter", key("Enter", { shiftKey: true }), "\r"],
    ["Backspace", key("Backspace"), "\x7f"],
    ["Alt+Backspace", key("Backspace", { altKey: true }), "\x7f"],
    ["Ctrl+ArrowUp", key("ArrowUp", { ctrlKey: true }), "\x1b[A"],
    ["End", key("End"), "\x1b[F"],
    ["PageDown", key("PageDown"), "\x1b[6~"],
    ["Delete", key("Delete"), "\x1b[3~"],
    ["Shift+Tab", key("Tab", { shiftKey: true }), "\x1b[Z"],
    ["Ctrl+Shift+Tab", key("Tab", { shiftKey: true, ctrlKey: true }), "\t"],
    ["Ctrl+C", key("c", { ctrlKey: true }), "\x03"],
    ["Ctrl+Shift+Z", key("Z", { ctrlKey: true, shiftKey: true }), "\x1a"],
    ["Ctrl+Alt+a", key("a", { ctrlKey: true, altKey: true }), "\x01"],
    ["Ctrl+Space", key(" ", { ctrlKey: true }), "\x00"],
    ["Ctrl+[", key("[", { ctrlKey: true }), "\x1b"],
    ["Ctrl+\\", key("\\", { ctrlKey: true }), "\x1c"],
    ["Ctrl+]", key("]", { ctrlKey: true }), "\x1d"],
    ["Ctrl+1", key("1", { ctrlKey: true }), null],
    ["Alt+x", key("≈", { altKey: true }), "\x1b≈"],
    ["Shift+a", key("A", { shiftKey: true }), "A"],
    ["plain character", key("あ"), "あ"],
    ["Cmd+C", key("c", { metaKey: true }), null],
    ["Cmd+V", key("v", { metaKey: true }), null],
    ["Cmd+Enter", key("Enter", { metaKey: true }), null],
    ["F5", key("F5"), null],
    ["Insert", key("Insert"), null],
    ["dead key", key("Dead"), null],
  ])("%s", (_name, input, expected) => {
    expect(translateKey(input)).toBe(expected);
  });
});

describe("composition layout", () => {
  it("wraps wide characters at the last column and ends at the caret", () => {
    const { segments, caret } = layoutComposition("日本語", 0, 6, 10);
    expect(segments.map((s) => [s.row, s.col, s.chars.map((c) => c.ch).join("")])).toEqual([
      [0, 6, "日本"],
      [1, 0, "語"],
    ]);
    expect(caret).toEqual({ row: 1, col: 2 });
    expect(layoutComposition("", 3, 4, 10).caret).toEqual({ row: 3, col: 4 });
  });
});

describe("wheel steps", () => {
  it("counts whole rows and keeps the rest", () => {
    const first = wheelSteps(0, 10, 16);
    expect(first).toEqual({ steps: 0, remainder: 10 });
    expect(wheelSteps(first.remainder, 10, 16)).toEqual({ steps: 1, remainder: 4 });
    expect(wheelSteps(0, -40, 16)).toEqual({ steps: -2, remainder: -8 });
    expect(wheelSteps(0, 1e12, 16).steps).toBe(62500000000);
  });
});

// @vitest-environment jsdom
import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { nativePlatform, setPlatform } from "../../platform";
import type { TerminalHandle } from "../../terminal";
import { focusOnAreaClick, useGlobalKeys, useTerminalFocus } from "./keys";
import { fakeHost, until } from "./testing/fakes";

afterEach(() => {
  cleanup();
  setPlatform(nativePlatform);
  vi.restoreAllMocks();
  document.body.innerHTML = "";
});

function terminal(selection = "") {
  const handle = {
    write: vi.fn(),
    reset: vi.fn(),
    fit: vi.fn(() => ({ cols: 80, rows: 24 })),
    focus: vi.fn(),
    getSelection: vi.fn(() => selection),
    clearSelection: vi.fn(),
    isBracketedPaste: vi.fn(() => false),
  } satisfies TerminalHandle;
  return { handle, ref: { current: handle } };
}

function key(init: KeyboardEventInit) {
  const ev = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init });
  document.body.dispatchEvent(ev);
  return ev;
}

describe("global keys", () => {
  it.each([
    [{ key: "c", metaKey: true }, "ls -la"],
    [{ key: "C", ctrlKey: true }, "ls -la"],
  ])("%j with a selection copies it, clears it and goes no further", async (init, text) => {
    const host = fakeHost(() => null);
    const t = terminal(text);
    renderHook(() => useGlobalKeys(t.ref, false));
    const reached = vi.fn();
    document.body.addEventListener("keydown", reached);
    const ev = key(init);
    expect(ev.defaultPrevented).toBe(true);
    expect(reached).not.toHaveBeenCalled();
    // Through the native clipboard, which keeps no-break spaces.
    await until(() => expect(host.callsOf("plugin:clipboard|write_text")).toEqual([{ text }]));
    expect(t.handle.clearSelection).toHaveBeenCalled();
    expect(t.handle.focus).toHaveBeenCalled();
  });

  it("Control+C without a selection goes on to the terminal", () => {
    const t = terminal("");
    renderHook(() => useGlobalKeys(t.ref, false));
    expect(key({ key: "c", ctrlKey: true }).defaultPrevented).toBe(false);
    expect(t.handle.clearSelection).not.toHaveBeenCalled();
  });

  it("Escape asks for full screen and leaves it only when in it; not while renaming", async () => {
    let full = false;
    const host = fakeHost((cmd) => (cmd === "plugin:window|is_fullscreen" ? full : null));
    const t = terminal();
    const { rerender } = renderHook(({ off }) => useGlobalKeys(t.ref, off), {
      initialProps: { off: false },
    });
    expect(key({ key: "Escape" }).defaultPrevented).toBe(false);
    await until(() => expect(host.callsOf("plugin:window|is_fullscreen")).toHaveLength(1));
    full = true;
    key({ key: "Escape" });
    await until(() =>
      expect(host.callsOf("plugin:window|set_fullscreen")).toEqual([{ value: false }]),
    );
    rerender({ off: true });
    key({ key: "Escape" });
    key({ key: "c", metaKey: true });
    expect(host.callsOf("plugin:window|is_fullscreen")).toHaveLength(2);
  });
});

describe("focus", () => {
  it("focuses the terminal a frame after the active tab changes", async () => {
    const t = terminal();
    const { rerender } = renderHook(({ id }) => useTerminalFocus(t.ref, id), {
      initialProps: { id: null as string | null },
    });
    rerender({ id: "a" });
    expect(t.handle.focus).not.toHaveBeenCalled();
    await until(() => expect(t.handle.focus).toHaveBeenCalledTimes(1));
  });

  it("takes the focus back when a dialog or an in-place edit closes, not while it is open", async () => {
    const t = terminal();
    const { rerender } = renderHook(({ open }) => useTerminalFocus(t.ref, "a", open), {
      initialProps: { open: false },
    });
    await until(() => expect(t.handle.focus).toHaveBeenCalledTimes(1));
    rerender({ open: true });
    await new Promise((r) => setTimeout(r, 50));
    expect(t.handle.focus).toHaveBeenCalledTimes(1);
    rerender({ open: false });
    await until(() => expect(t.handle.focus).toHaveBeenCalledTimes(2));
  });

  it("takes the focus back with the window unless a form field has it", async () => {
    const t = terminal();
    renderHook(() => useTerminalFocus(t.ref, null));
    const own = document.createElement("textarea");
    own.setAttribute("aria-label", "Terminal input");
    const field = document.createElement("input");
    document.body.append(own, field);

    own.focus();
    act(() => void window.dispatchEvent(new Event("focus")));
    expect(t.handle.focus).toHaveBeenCalledTimes(1);
    field.focus();
    act(() => void window.dispatchEvent(new Event("focus")));
    expect(t.handle.focus).toHaveBeenCalledTimes(1);
  });

  it("a click in the terminal area focuses it unless it lands on a control", () => {
    const t = terminal();
    document.body.innerHTML = `<div id="area"><button><span id="in">x</span></button></div>`;
    focusOnAreaClick(document.getElementById("in"), t.handle);
    expect(t.handle.focus).not.toHaveBeenCalled();
    focusOnAreaClick(document.getElementById("area"), t.handle);
    expect(t.handle.focus).toHaveBeenCalledTimes(1);
  });
});

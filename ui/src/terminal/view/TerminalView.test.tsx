// @vitest-environment jsdom
import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { StrictMode, createRef } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { TerminalView, type TerminalHandle } from "./TerminalView";
import { getTerminalFont, setTerminalFont } from "./font";

const E = "\x1b";
/** Row text with the drawn no-break blanks read as spaces. */
const text = (n: Node) => n.textContent!.replace(/\u00a0/g, " ");
/** The style a run's class gives it. */
function runStyle(el: HTMLElement): CSSStyleDeclaration {
  for (const sheet of Array.from(document.styleSheets))
    for (const rule of Array.from(sheet.cssRules))
      if (rule instanceof CSSStyleRule && rule.selectorText === `.${el.className}`)
        return rule.style;
  throw new Error(`no rule for ${el.className}`);
}
const frame = () => act(() => new Promise<void>((r) => requestAnimationFrame(() => r())));

let size = { width: 725, height: 384 };

beforeEach(() => {
  vi.spyOn(console, "debug").mockImplementation(() => {});
  size = { width: 725, height: 384 };
  vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockImplementation(() => size.width);
  vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockImplementation(() => size.height);
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  localStorage.clear();
});

async function mount(props: Parameters<typeof TerminalView>[0] = {}) {
  const ref = createRef<TerminalHandle>();
  const view = render(<TerminalView ref={ref} {...props} />);
  await frame();
  const surface = view.container.querySelector(".terminal-surface") as HTMLDivElement;
  const layer = view.container.querySelector(".cursor-text") as HTMLDivElement;
  const input = view.getByLabelText("Terminal input") as HTMLTextAreaElement;
  const cursor = view.getByTestId("terminal-cursor");
  const write = async (text: string) => {
    ref.current!.write(text);
    await frame();
  };
  return { ref, view, surface, layer, input, cursor, write };
}

describe("drawing", () => {
  it("draws rows as direct child divs, and output stays text", async () => {
    const { layer, write } = await mount();
    expect(layer.children.length).toBe(24);
    await write("<b>bold?</b><img src=x onerror=alert(1)>");
    expect(layer.querySelector("b, img")).toBeNull();
    expect(text(layer.children[0])).toContain("<b>bold?</b><img src=x");
    for (const row of Array.from(layer.children)) expect(row.tagName).toBe("DIV");
  });

  it("draws output after a quiet spell at once, more output in that frame with the next one", async () => {
    const { ref, layer } = await mount();
    vi.spyOn(performance, "now").mockReturnValue(1e6);
    ref.current!.write("echo");
    expect(text(layer.children[0])).toMatch(/^echo /);
    ref.current!.write("ed");
    expect(text(layer.children[0])).toMatch(/^echo /);
    await frame();
    expect(text(layer.children[0])).toMatch(/^echoed /);
  });

  it("draws a flood once a frame, even when its chunks come a long frame apart", async () => {
    const { ref, layer } = await mount();
    const now = vi.spyOn(performance, "now");
    const chunk = (c: string) => c.repeat(80 * 30);
    // Each chunk comes 40 ms after the one before: drawing took that long.
    for (const [t, c] of [
      [1e6, "a"],
      [1e6 + 40, "b"],
      [1e6 + 80, "c"],
    ] as const) {
      now.mockReturnValue(t);
      ref.current!.write(chunk(c));
      expect(text(layer.children[0])).not.toMatch(new RegExp(`^${c}`));
      await frame();
      expect(text(layer.children[0])).toMatch(new RegExp(`^${c}`));
    }
  });

  it("keeps one set of rows when effects run twice", async () => {
    const ref = createRef<TerminalHandle>();
    const view = render(
      <StrictMode>
        <TerminalView ref={ref} />
      </StrictMode>,
    );
    await frame();
    expect(view.container.querySelector(".cursor-text")!.children.length).toBe(24);
  });

  it("joins equal cells into runs, a wide cell alone", async () => {
    const { layer, write } = await mount();
    await write(`ab漢cd\r\n${E}[7mx${E}[0m\r\n${E}[48;2;10;10;10my${E}[0m\r\n${E}[38;5;196mz`);
    const [row0, row1, row2, row3] = Array.from(layer.children) as HTMLElement[];
    expect(Array.from(row0.childNodes).map(text)).toEqual(["ab", "漢", "cd" + " ".repeat(74)]);
    const wide = row0.childNodes[1] as HTMLElement;
    expect(wide.style.display).toBe("inline-block");
    expect(wide.style.width).toBe("18px");
    const inv = runStyle(row1.childNodes[0] as HTMLElement);
    expect([inv.color, inv.background]).toEqual(["#0a0a0a", "#d4d4d4"]);
    expect(row2.childNodes[0].nodeType).toBe(Node.TEXT_NODE); // no painted background
    expect(runStyle(row3.childNodes[0] as HTMLElement).color).toBe("#ff0000");
    expect(layer.children[5].childNodes.length).toBe(1); // a blank row is one run
  });

  it("holds an emoji to two cells and a letter with its mark to one, and copies them", async () => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const { input, layer, write } = await mount();
    await write("a😀e\u0301✅b\r\n⏺⭐x");
    const row = layer.children[0];
    const nodes = Array.from(row.childNodes) as HTMLElement[];
    expect(nodes.slice(0, 4).map(text)).toEqual(["a", "😀", "e\u0301", "✅"]);
    expect(nodes.slice(1, 4).map((n) => n.style.width)).toEqual(["18px", "9px", "18px"]);
    expect(text(nodes[4]).startsWith("b ")).toBe(true);
    // A symbol held to one cell, then a wide one held to two.
    const held = Array.from(layer.children[1].childNodes) as HTMLElement[];
    expect(held.slice(0, 3).map(text)).toEqual(["⏺", "⭐", "x" + " ".repeat(76)]);
    expect(held.slice(0, 2).map((n) => n.style.width)).toEqual(["9px", "18px"]);
    const range = document.createRange();
    range.setStart(row, 0);
    range.setEnd(nodes[4], 1);
    window.getSelection()!.removeAllRanges();
    window.getSelection()!.addRange(range);
    fireEvent.keyDown(input, { key: "C", ctrlKey: true, shiftKey: true });
    expect(writeText).toHaveBeenCalledWith("a😀e\u0301✅b");
  });

  // [sequence, the cells the model gives it]
  it.each([
    ["👍🏽", 4], // a skin tone: a wide modifier after a wide emoji
    ["👋🏿", 4],
    ["👨‍👩‍👧", 6], // ZWJ joins three wide emoji
    ["🧑🏽‍💻", 6], // a skin tone and a ZWJ
    ["🏳️‍🌈", 3], // a narrow flag with its selector, a ZWJ, a wide rainbow
    ["🇯🇵", 2], // two regional indicators, one flag
  ])("draws %s as one glyph over its %i cells, and copies it whole", async (seq, cells) => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const { input, layer, write, ref } = await mount();
    await write(`a${seq}🇯b`);
    const nodes = Array.from(layer.children[0].childNodes) as HTMLElement[];
    expect(nodes.slice(0, 3).map(text)).toEqual(["a", seq, "🇯"]);
    expect(nodes[1].style.width).toBe(`${cells * 9}px`);
    expect(text(nodes[3]).startsWith("b ")).toBe(true);
    const range = document.createRange();
    range.setStart(layer.children[0], 0);
    range.setEnd(nodes[3], 1);
    window.getSelection()!.removeAllRanges();
    window.getSelection()!.addRange(range);
    expect(ref.current!.getSelection()).toBe(`a${seq}🇯b`);
    fireEvent.keyDown(input, { key: "C", ctrlKey: true, shiftKey: true });
    expect(writeText).toHaveBeenCalledWith(`a${seq}🇯b`);
  });

  it("rebuilds only rows that changed, at most once per frame", async () => {
    const { layer, write, ref } = await mount();
    // A clock that stands still: the writes below come within a frame of the
    // last draw however slow the machine is.
    vi.spyOn(performance, "now").mockReturnValue(1e6);
    await write("one\r\ntwo");
    const before = Array.from(layer.children).map((r) => r.firstChild);
    ref.current!.write(`${E}[1;1Hx`);
    ref.current!.write(`${E}[1;2Hy`);
    expect(layer.children[0].textContent!.startsWith("one")).toBe(true); // not drawn yet
    await frame();
    const after = Array.from(layer.children).map((r) => r.firstChild);
    expect(layer.children[0].textContent!.startsWith("xye")).toBe(true);
    expect(after[0]).not.toBe(before[0]);
    expect(after.slice(1)).toEqual(before.slice(1));
  });

  it("moves rows up with scrolled output and draws only the new ones", async () => {
    const { layer, write } = await mount();
    await write(`${E}[24;1Hbottom`);
    const before = Array.from(layer.children);
    const drawn = before.map((r) => r.firstChild);
    await write("\r\nnext\r\nlast");
    const after = Array.from(layer.children);
    expect(after.slice(0, 22)).toEqual(before.slice(2));
    expect(after.slice(0, 21).map((r) => r.firstChild)).toEqual(drawn.slice(2, 23));
    expect(
      after
        .slice(21)
        .map(text)
        .map((t) => t.trim()),
    ).toEqual(["bottom", "next", "last"]);
  });

  it("hides the cursor for mode 25, a scrolled view and a composition", async () => {
    const { cursor, write, surface, input } = await mount();
    await write("ab");
    expect([cursor.style.display, cursor.style.left, cursor.style.top]).toEqual([
      "block",
      "18px",
      "0px",
    ]);
    await write(`${E}[?25l`);
    expect(cursor.style.display).toBe("none");
    await write(`${E}[?25h` + "\r\n".repeat(30));
    fireEvent.wheel(surface, { deltaY: -32 });
    await frame();
    expect(cursor.style.display).toBe("none");
    fireEvent.keyDown(input, { key: "a" }); // sending returns the view to the bottom
    await frame();
    expect(cursor.style.display).toBe("block");
    fireEvent.compositionStart(input, { data: "に" });
    await frame();
    expect(cursor.style.display).toBe("none");
  });
});

describe("fit", () => {
  it("fits the grid to the surface and reports a change", async () => {
    const onResize = vi.fn();
    const { ref, layer } = await mount({ onResize });
    expect(ref.current!.fit()).toEqual({ cols: 80, rows: 24 });
    expect(onResize).not.toHaveBeenCalled();
    size = { width: 1000, height: 10 };
    await act(async () => expect(ref.current!.fit()).toEqual({ cols: 111, rows: 1 }));
    expect(onResize).toHaveBeenCalledWith(111, 1);
    await frame();
    expect(layer.children.length).toBe(1);
  });

  it("keeps the grid while the surface has no size (hidden)", async () => {
    const onResize = vi.fn();
    const { ref } = await mount({ onResize });
    size = { width: 0, height: 0 };
    await act(async () => expect(ref.current!.fit()).toEqual({ cols: 80, rows: 24 }));
    expect(onResize).not.toHaveBeenCalled();
  });
});

describe("input", () => {
  it("sends a key without measuring the surface or writing to the console", async () => {
    const onData = vi.fn();
    const { input } = await mount({ onData });
    const reads = vi
      .spyOn(HTMLElement.prototype, "clientWidth", "get")
      .mockImplementation(() => size.width);
    const debug = vi.mocked(console.debug);
    debug.mockClear();
    for (const key of ["l", "s", "Enter"]) fireEvent.keyDown(input, { key });
    expect(onData.mock.calls).toEqual([["l"], ["s"], ["\r"]]);
    expect(reads).not.toHaveBeenCalled();
    expect(debug).not.toHaveBeenCalled();
  });

  it("sends keys and copies a selection with Ctrl+C", async () => {
    const onData = vi.fn();
    const { input, write, layer } = await mount({ onData });
    fireEvent.keyDown(input, { key: "c", ctrlKey: true });
    expect(onData).toHaveBeenLastCalledWith("\x03");
    await write("selected text");
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    input.blur(); // selecting with the mouse takes the focus off the input
    const range = document.createRange();
    range.selectNodeContents(layer.children[0]);
    window.getSelection()!.addRange(range);
    fireEvent.keyDown(input, { key: "c", ctrlKey: true });
    expect(writeText).toHaveBeenCalledWith("selected text");
    expect(window.getSelection()!.toString()).toBe("");
    expect(onData).toHaveBeenCalledTimes(1);
  });

  it("sends composed text once, at its end, and nothing for keys during it", async () => {
    const onData = vi.fn();
    const { input, view } = await mount({ onData });
    fireEvent.compositionStart(input, { data: "" });
    fireEvent.compositionUpdate(input, { data: "にほん" });
    await frame();
    expect(view.getAllByTestId("terminal-composition")[0].textContent).toBe("にほん");
    fireEvent.keyDown(input, { key: "Enter" });
    fireEvent.compositionEnd(input, { data: "日本" });
    fireEvent.keyDown(input, { key: "Enter", keyCode: 229 }); // WebKit's confirming Enter
    expect(onData.mock.calls).toEqual([["日本"]]);
    expect(view.queryByTestId("terminal-composition")).toBeNull();
  });

  it("hands an image paste to onImagePaste, else sends the text unchanged", async () => {
    const onData = vi.fn();
    const onImagePaste = vi.fn();
    const file = new File(["x"], "a.png", { type: "image/png" });
    const clipboardData = {
      items: [
        { type: "text/plain", getAsFile: () => null },
        { type: "image/png", getAsFile: () => file },
      ],
      getData: () => "one\ntwo",
    };
    const first = await mount({ onData, onImagePaste });
    fireEvent.paste(first.input, { clipboardData });
    expect([onImagePaste.mock.calls, onData.mock.calls]).toEqual([[[file]], []]);
    cleanup();
    const second = await mount({ onData });
    fireEvent.paste(second.input, { clipboardData });
    expect(onData).toHaveBeenCalledWith("one\ntwo");
  });

  it("copies real no-break spaces as they are and blanks as spaces", async () => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const { input, write, layer } = await mount();
    await write(`a\u00a0b${E}[31m 漢 c${E}[0m  \r\nsecond`);
    const range = document.createRange();
    range.setStart(layer.children[0].firstChild!, 0);
    range.setEnd(layer.children[1].firstChild!, 3);
    window.getSelection()!.removeAllRanges();
    window.getSelection()!.addRange(range);
    fireEvent.keyDown(input, { key: "C", ctrlKey: true, shiftKey: true });
    expect(writeText).toHaveBeenCalledWith("a\u00a0b 漢 c\nsec");
  });

  it("copies a soft-wrapped line whole, a hard line end as a line break", async () => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const { input, write, layer } = await mount();
    const url = "https://example.org/" + "a/".repeat(40) + "end"; // 103 columns on 80
    await write(`$ curl ${url}\r\n$ next`);
    const range = document.createRange();
    range.setStart(layer.children[0].firstChild!, 2);
    range.setEnd(layer.children[2].firstChild!, 4);
    window.getSelection()!.removeAllRanges();
    window.getSelection()!.addRange(range);
    fireEvent.keyDown(input, { key: "C", ctrlKey: true, shiftKey: true });
    expect(writeText).toHaveBeenCalledWith(`curl ${url}\n$ ne`);
  });

  it("copies with Ctrl+Shift+C, which sends nothing without a selection; Ctrl+V is 0x16", async () => {
    const onData = vi.fn();
    const { input } = await mount({ onData });
    fireEvent.keyDown(input, { key: "C", ctrlKey: true, shiftKey: true });
    fireEvent.keyDown(input, { key: "v", ctrlKey: true });
    expect(onData.mock.calls).toEqual([["\x16"]]);
  });

  it("pastes on Ctrl+Shift+V and Shift+Insert through the web view's paste", async () => {
    const onData = vi.fn();
    const execCommand = vi.fn(() => true);
    Object.defineProperty(document, "execCommand", { value: execCommand, configurable: true });
    const { input } = await mount({ onData });
    fireEvent.keyDown(input, { key: "V", ctrlKey: true, shiftKey: true });
    fireEvent.keyDown(input, { key: "Insert", shiftKey: true });
    expect(execCommand.mock.calls).toEqual([["paste"], ["paste"]]);
    expect(onData).not.toHaveBeenCalled();
    Reflect.deleteProperty(document, "execCommand");
  });

  it("brackets pasted text while the program asks for it, without an end marker inside", async () => {
    const onData = vi.fn();
    const { input, write } = await mount({ onData });
    const paste = (t: string) =>
      fireEvent.paste(input, { clipboardData: { items: [], getData: () => t } });
    paste("ls\n");
    await write(`${E}[?2004h`);
    paste(`echo a\nrm x${E}[201~\nb${E}[20${E}[201~1~`);
    await write(`${E}[?2004l`);
    paste("c\n");
    expect(onData.mock.calls).toEqual([["ls\n"], [`${E}[200~echo a\nrm x\nb${E}[201~`], ["c\n"]]);
  });

  it("keeps bracketed paste through the workspace's reset, not through the program's", async () => {
    const onData = vi.fn();
    const { ref, input, write } = await mount({ onData });
    const paste = (t: string) =>
      fireEvent.paste(input, { clipboardData: { items: [], getData: () => t } });
    await write(`${E}[?2004h`);
    ref.current!.reset(); // a tab switch
    paste("a");
    await write(`${E}c`); // the program's reset
    paste("b");
    expect(onData.mock.calls).toEqual([[`${E}[200~a${E}[201~`], ["b"]]);
  });

  it("asks for the clipboard's image when the paste brought none, holding keys meanwhile", async () => {
    const onData = vi.fn();
    const onImagePaste = vi.fn();
    let answer!: (b: Blob | null) => void;
    const clipboardImage = vi.fn(() => new Promise<Blob | null>((r) => (answer = r)));
    const { input } = await mount({ onData, onImagePaste, clipboardImage });
    const paste = (t: string) =>
      fireEvent.paste(input, { clipboardData: { items: [], getData: () => t } });
    paste("");
    fireEvent.keyDown(input, { key: "x" });
    expect(onData).not.toHaveBeenCalled();
    await act(async () => answer(new Blob(["png"], { type: "image/png" })));
    expect(onImagePaste.mock.calls[0][0].type).toBe("image/png");
    expect(onData.mock.calls).toEqual([["x"]]);
    paste("text");
    fireEvent.keyDown(input, { key: "y" });
    await act(async () => answer(null));
    expect(onData.mock.calls).toEqual([["x"], ["text"], ["y"]]);
    expect(onImagePaste).toHaveBeenCalledTimes(1);
  });

  it("asks the host for the image before the web view pastes, whose copy may be cut short", async () => {
    const onData = vi.fn();
    const onImagePaste = vi.fn();
    const cut = new File(["cut"], "a.png", { type: "image/png" });
    const whole = new Blob(["whole image"], { type: "image/png" });
    let host: Blob | null = whole;
    const clipboardImage = vi.fn(async () => host);
    // The web view's paste fires its paste event at once, with its own copy.
    const { input } = await mount({ onData, onImagePaste, clipboardImage });
    const execCommand = vi.fn(() => {
      const items = [{ type: "image/png", getAsFile: () => cut }];
      fireEvent.paste(input, { clipboardData: { items, getData: () => "" } });
      return true;
    });
    Object.defineProperty(document, "execCommand", { value: execCommand, configurable: true });
    try {
      const sizes = () => onImagePaste.mock.calls.map(([f]) => (f as File).size);
      // Shift+Insert: the host has the image, and the web view reads nothing.
      fireEvent.keyDown(input, { key: "Insert", shiftKey: true });
      fireEvent.keyDown(input, { key: "x" });
      await vi.waitFor(() => expect(sizes()).toEqual([whole.size]));
      expect(execCommand).not.toHaveBeenCalled();
      expect(onData.mock.calls).toEqual([["x"]]);
      // The host has none: the web view's paste runs, and is not asked about again.
      host = null;
      fireEvent.keyDown(input, { key: "V", ctrlKey: true, shiftKey: true });
      await vi.waitFor(() => expect(sizes()).toEqual([whole.size, cut.size]));
      expect(execCommand).toHaveBeenCalledTimes(1);
      expect(clipboardImage).toHaveBeenCalledTimes(2);
      // A paste the web view made by itself: the host's copy still comes first.
      host = whole;
      fireEvent.paste(input, {
        clipboardData: { items: [{ type: "image/png", getAsFile: () => cut }], getData: () => "" },
      });
      await vi.waitFor(() => expect(sizes()).toEqual([whole.size, cut.size, whole.size]));
    } finally {
      Reflect.deleteProperty(document, "execCommand");
    }
  });

  it("takes keys on the surface while a mouse selection holds the focus there", async () => {
    const onData = vi.fn();
    const { surface, input } = await mount({ onData });
    surface.focus();
    fireEvent.keyDown(surface, { key: "q" });
    expect(onData).toHaveBeenCalledWith("q");
    expect(document.activeElement).toBe(input);
  });

  it("reports wheel steps while mouse tracking is on, else scrolls the main screen only", async () => {
    const onData = vi.fn();
    const { surface, write, layer } = await mount({ onData });
    await write(`${E}[?1000h${E}[?1006h`);
    fireEvent.wheel(surface, { deltaY: -48, clientX: 1, clientY: 1 });
    expect(onData).toHaveBeenCalledWith(`${E}[<64;1;1M`.repeat(3));
    await write(`${E}[?1000l${E}[?1049h`);
    fireEvent.wheel(surface, { deltaY: -32 });
    expect(onData).toHaveBeenCalledTimes(1);
    await write(`${E}[?1049l` + "top\r\n" + "\r\n".repeat(30));
    fireEvent.wheel(surface, { deltaY: -16 * 8 }); // "top" is the oldest of 8 lines
    await frame();
    expect(text(layer.children[0]).trim()).toBe("top");
  });
});

describe("context menu", () => {
  /** Right-clicks the surface; returns whether the web view's own menu was prevented. */
  const rightClick = (surface: HTMLElement) => {
    const prevented = !fireEvent.contextMenu(surface, { clientX: 40, clientY: 30, button: 2 });
    fireEvent.mouseUp(surface, { button: 2 });
    return prevented;
  };
  const items = (view: ReturnType<typeof render>) =>
    view.queryAllByRole("menuitem").map((i) => [i.textContent, i.getAttribute("aria-disabled")]);

  it("offers Copy and Paste in place of the web view's menu, Copy only with a selection", async () => {
    const { view, surface, input, write, layer } = await mount();
    expect(rightClick(surface)).toBe(true);
    expect(items(view)).toEqual([
      ["CopyCtrl+Shift+C", "true"],
      ["PasteCtrl+Shift+V", "false"],
    ]);
    fireEvent.keyDown(view.getByRole("menu"), { key: "Escape" });
    expect(view.queryByRole("menu")).toBeNull();
    await write("some output");
    input.blur(); // selecting with the mouse takes the focus off the input
    const range = document.createRange();
    range.selectNodeContents(layer.children[0]);
    window.getSelection()!.addRange(range);
    rightClick(surface);
    expect(items(view)[0]).toEqual(["CopyCtrl+Shift+C", "false"]);
  });

  it("copies the selection and pastes by the same ways as the keys; the menu's keys reach no session", async () => {
    const onData = vi.fn();
    const writeClipboard = vi.fn();
    const execCommand = vi.fn(() => true);
    Object.defineProperty(document, "execCommand", { value: execCommand, configurable: true });
    const { view, surface, input, write, layer } = await mount({ onData, writeClipboard });
    await write("copy me");
    input.blur();
    const range = document.createRange();
    range.selectNodeContents(layer.children[0]);
    window.getSelection()!.addRange(range);
    rightClick(surface);
    const menu = view.getByRole("menu");
    for (const key of ["x", "ArrowDown", "ArrowUp", "Enter"]) fireEvent.keyDown(menu, { key });
    expect(writeClipboard).toHaveBeenCalledWith("copy me");
    expect(window.getSelection()!.toString()).toBe("");
    expect(view.queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(input);

    rightClick(surface);
    fireEvent.click(view.getByText("Paste"));
    expect(execCommand.mock.calls).toEqual([["paste"]]);
    expect(view.queryByRole("menu")).toBeNull();
    expect(onData).not.toHaveBeenCalled();
    Reflect.deleteProperty(document, "execCommand");
  });

  it("closes on a press elsewhere, and Copy stays off without a selection", async () => {
    const writeClipboard = vi.fn();
    const { view, surface } = await mount({ writeClipboard });
    rightClick(surface);
    fireEvent.click(view.getByText("Copy"));
    expect(view.queryByRole("menu")).not.toBeNull(); // disabled: nothing happens
    fireEvent.mouseDown(document.body);
    expect(view.queryByRole("menu")).toBeNull();
    expect(writeClipboard).not.toHaveBeenCalled();
  });
});

describe("remote clipboard", () => {
  it("writes OSC 52 text only while the window has focus", async () => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const focused = vi.spyOn(document, "hasFocus").mockReturnValue(false);
    const { write } = await mount();
    await write("\x1b]52;c;YWJj\x07");
    expect(writeText).not.toHaveBeenCalled();
    focused.mockReturnValue(true);
    await write("\x1b]52;c;ZGVm\x07");
    expect(writeText.mock.calls).toEqual([["def"]]);
  });
});

describe("font preference", () => {
  it("follows a change made anywhere and measures the new font", async () => {
    const { surface } = await mount();
    expect(surface.style.fontFamily).toContain("JetBrains Mono");
    await act(async () => setTerminalFont("Menlo"));
    expect(surface.style.fontFamily).toMatch(/^['"]?Menlo['"]?, Menlo, ui-monospace, monospace, /);
  });

  it("stores the font and tells open views", () => {
    expect(getTerminalFont()).toBe("JetBrains Mono");
    const heard = vi.fn();
    window.addEventListener("terminal-font-change", heard);
    setTerminalFont("ui-monospace");
    expect([localStorage.getItem("terminal_font"), heard.mock.calls.length]).toEqual([
      "ui-monospace",
      1,
    ]);
    window.removeEventListener("terminal-font-change", heard);
  });
});

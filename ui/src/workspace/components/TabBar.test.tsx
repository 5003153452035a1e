// @vitest-environment jsdom
import { act, cleanup, fireEvent, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { TabBar, type TabBarProps } from "./TabBar";
import { installPointerEvent, renderWithLang } from "./testing/fakes";
import type { TabLike } from "./types";

installPointerEvent();
afterEach(cleanup);

const ssh = (sessionName: string, windowIndex: number, windowName = ""): TabLike => ({
  id: `s1:${sessionName}:${windowIndex}`,
  type: "ssh",
  serverId: "s1",
  sessionName,
  windowIndex,
  windowName,
  serverName: "alpha",
});
const local: TabLike = { id: "local-shell:1", type: "local", label: "shell" };

async function mount(over: Partial<TabBarProps> = {}) {
  const props: TabBarProps = {
    tabs: [],
    openTabIds: [],
    activeTabId: null,
    renamingTabId: null,
    busyByTab: {},
    connectedServerIds: new Set(["s1"]),
    onActivate: vi.fn(),
    onClose: vi.fn(),
    onStartRename: vi.fn(),
    onRename: vi.fn(),
    onCancelRename: vi.fn(),
    onReorder: vi.fn(),
    ...over,
  };
  const view = await renderWithLang(<TabBar {...props} />);
  return { props, view };
}

const labels = () => screen.queryAllByTestId("tab").map((t) => t.textContent);

describe("TabBar", () => {
  it("is absent while no tab is open", async () => {
    await mount({ tabs: [ssh("work", 0)], openTabIds: ["gone"] });
    expect(screen.queryByTestId("tab-bar")).toBeNull();
  });

  it("labels open tabs by session when alone, by window when siblings are open", async () => {
    const tabs = [
      ssh("work", 0, "vim"),
      ssh("work", 1),
      ssh("work", 2, "logs"),
      ssh("solo", 0, "x"),
      local,
    ];
    const { view, props } = await mount({
      tabs,
      openTabIds: ["s1:work:1", "s1:solo:0", "local-shell:1"],
    });
    expect(labels()).toEqual(["alpha/workclose", "alpha/soloclose", "shellclose"]);
    view.rerender(<TabBar {...props} openTabIds={["s1:work:1", "s1:work:2"]} />);
    expect(labels()).toEqual(["alpha/w1close", "alpha/logsclose"]);
  });

  it("colours dots by connection and busy mark; local tabs count as connected", async () => {
    const other = { ...ssh("w", 0), id: "s2:w:0", serverId: "s2" } as TabLike;
    await mount({
      tabs: [ssh("work", 0), other, local],
      openTabIds: ["s1:work:0", "s2:w:0", "local-shell:1"],
      busyByTab: { "s1:work:0": true, "s2:w:0": true },
    });
    expect(screen.getAllByTestId("dot").map((d) => d.style.backgroundColor)).toEqual([
      "rgb(245, 158, 11)",
      "rgb(85, 85, 94)",
      "rgb(34, 197, 94)",
    ]);
  });

  it("activates on click, renames on double click, closes without activating", async () => {
    const { props } = await mount({ tabs: [ssh("work", 0)], openTabIds: ["s1:work:0"] });
    fireEvent.click(screen.getByTestId("tab"));
    fireEvent.doubleClick(screen.getByTestId("tab"));
    fireEvent.click(screen.getByLabelText("Close"));
    expect(props.onActivate).toHaveBeenCalledTimes(1);
    expect(props.onStartRename).toHaveBeenCalledWith("s1:work:0");
    expect(props.onClose).toHaveBeenCalledWith("s1:work:0");
  });

  it("edits in place: Enter commits the text, Escape cancels, composition keys are ignored", async () => {
    const tabs = [ssh("work", 0, "vim")];
    const { props, view } = await mount({
      tabs,
      openTabIds: ["s1:work:0"],
      renamingTabId: "s1:work:0",
    });
    const field = screen.getByTestId("rename-field");
    expect(field.textContent).toBe("work");
    expect(document.activeElement).toBe(field);
    expect(window.getSelection()?.toString()).toBe("work");
    fireEvent.click(field);
    expect(props.onActivate).not.toHaveBeenCalled();

    field.textContent = "新しい";
    fireEvent.keyDown(field, { key: "Enter", isComposing: true });
    fireEvent.keyDown(field, { key: "Enter", keyCode: 229 });
    fireEvent.compositionEnd(field);
    fireEvent.keyDown(field, { key: "Enter" }); // right after the composition ended
    expect(props.onRename).not.toHaveBeenCalled();

    const later = performance.now() + 100;
    const clock = vi.spyOn(performance, "now").mockReturnValue(later);
    fireEvent.keyDown(field, { key: "Enter" });
    expect(props.onRename).toHaveBeenCalledWith("s1:work:0", "新しい");
    clock.mockRestore();

    view.rerender(<TabBar {...props} renamingTabId={null} />);
    view.rerender(<TabBar {...props} renamingTabId="s1:work:0" />);
    const again = screen.getByTestId("rename-field");
    fireEvent.keyDown(again, { key: "Escape" });
    fireEvent.blur(again);
    expect(props.onCancelRename).toHaveBeenCalledTimes(1);
    expect(props.onRename).toHaveBeenCalledTimes(1);
  });

  it("commits on leaving the field", async () => {
    const { props } = await mount({
      tabs: [local],
      openTabIds: [local.id],
      renamingTabId: local.id,
    });
    const field = screen.getByTestId("rename-field");
    field.textContent = "dev";
    fireEvent.blur(field);
    expect(props.onRename).toHaveBeenCalledWith(local.id, "dev");
  });

  it("a 5-px press is a click; 6 px starts a drag", async () => {
    const tabs = [ssh("a", 0), ssh("b", 0)];
    const { props } = await mount({ tabs, openTabIds: tabs.map((t) => t.id) });
    const [first] = screen.getAllByTestId("tab");
    const press = async (dx: number) => {
      await act(async () => {
        fireEvent.pointerDown(first, { clientX: 10, clientY: 10, button: 0, isPrimary: true });
        fireEvent.pointerMove(document, { clientX: 10 + dx, clientY: 10 });
      });
      const dragging = first.style.opacity === "0.5";
      await act(async () => {
        fireEvent.pointerUp(document, { clientX: 10 + dx, clientY: 10 });
      });
      return dragging;
    };
    expect(await press(5)).toBe(false);
    expect(await press(6)).toBe(true);
    expect(props.onReorder).not.toHaveBeenCalled(); // dropped where it was
  });
});

describe("TabBar overflow", () => {
  it("scrolls the active tab into view when it changes and lets a vertical wheel scroll sideways", async () => {
    const seen: string[] = [];
    // jsdom lays nothing out and has no scrollIntoView: record the calls.
    Element.prototype.scrollIntoView = function (this: Element) {
      seen.push((this as HTMLElement).dataset.tabId ?? "");
    };
    try {
      const tabs = Array.from({ length: 30 }, (_, i) => ssh("w", i));
      const ids = tabs.map((t) => t.id);
      const { props, view } = await mount({ tabs, openTabIds: ids, activeTabId: ids[0] });
      await act(async () => view.rerender(<TabBar {...props} activeTabId={ids[29]} />));
      expect(seen).toEqual([ids[0], ids[29]]);
      const bar = screen.getByTestId("tab-bar");
      fireEvent.wheel(bar, { deltaY: 120 });
      expect(bar.scrollLeft).toBe(120);
    } finally {
      delete (Element.prototype as { scrollIntoView?: unknown }).scrollIntoView;
    }
  });
});

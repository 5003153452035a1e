import {
  closestCenter,
  DndContext,
  PointerSensor,
  useSensor,
  useSensors,
  type DragEndEvent,
} from "@dnd-kit/core";
import { horizontalListSortingStrategy, SortableContext } from "@dnd-kit/sortable";
import { useCallback, useEffect, useRef, useState, type WheelEvent } from "react";
import { dotColor, siblingCount } from "./labels";
import { SortableTab } from "./SortableTab";
import type { TabLike } from "./types";

export interface TabBarProps<T extends TabLike = TabLike> {
  tabs: readonly T[];
  openTabIds: readonly string[];
  activeTabId: string | null;
  renamingTabId: string | null;
  busyByTab: Readonly<Record<string, boolean>>;
  connectedServerIds: ReadonlySet<string>;
  onActivate: (id: string) => void;
  onClose: (id: string) => void;
  onStartRename: (id: string) => void;
  onRename: (id: string, text: string) => void;
  onCancelRename: () => void;
  /** Moves the dragged tab to the place of the tab it was dropped on. */
  onReorder: (draggedId: string, targetId: string) => void;
}

// The sensor starts a drag only beyond its distance; a move of 6 px must start one.
const DRAG_START_PX = 5.999;

/** The open tabs across the top of the terminal area; absent while none is open. */
export function TabBar<T extends TabLike>(props: TabBarProps<T>) {
  const sensors = useSensors(
    useSensor(PointerSensor, { activationConstraint: { distance: DRAG_START_PX } }),
  );
  const open = new Set(props.openTabIds);
  const openTabs = props.tabs.filter((t) => open.has(t.id));
  const bar = useRef<HTMLDivElement>(null);
  // Where the visible part lies in the whole row, for the strip under the
  // tabs; null while everything fits.
  const [view, setView] = useState<{ left: number; width: number } | null>(null);
  const measure = useCallback(() => {
    const el = bar.current;
    if (!el || el.scrollWidth <= el.clientWidth + 1) {
      setView(null);
      return;
    }
    const left = el.scrollLeft / el.scrollWidth;
    const width = el.clientWidth / el.scrollWidth;
    setView((v) => (v && v.left === left && v.width === width ? v : { left, width }));
  }, []);
  // The active tab is always reachable: it is scrolled into the bar when it
  // changes, when tabs come or go, and when the bar changes size.
  const { activeTabId } = props;
  const showActive = useCallback(() => {
    if (activeTabId === null || !bar.current) return;
    const tabs = bar.current.querySelectorAll<HTMLElement>("[data-tab-id]");
    const shown = [...tabs].find((el) => el.dataset.tabId === activeTabId);
    shown?.scrollIntoView?.({ block: "nearest", inline: "nearest" });
    measure();
  }, [activeTabId, measure]);
  useEffect(showActive, [showActive, openTabs.length]);
  const hasTabs = openTabs.length > 0;
  useEffect(() => {
    const el = bar.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(showActive);
    observer.observe(el);
    return () => observer.disconnect();
  }, [showActive, hasTabs]);
  if (!hasTabs) return null;

  // A vertical wheel scrolls the bar sideways, as a mouse without a
  // horizontal wheel has no other way to reach tabs beyond the edge.
  const onWheel = (e: WheelEvent<HTMLDivElement>) => {
    if (Math.abs(e.deltaY) > Math.abs(e.deltaX)) e.currentTarget.scrollLeft += e.deltaY;
  };

  const onDragEnd = ({ active, over }: DragEndEvent) => {
    if (over && over.id !== active.id) props.onReorder(String(active.id), String(over.id));
  };

  // The bar has no scrollbar of its own: the web view's takes most of the
  // bar's height for its pointer, so clicks on tabs would miss. The strip
  // under the tabs only shows where the visible part lies.
  return (
    <div className="shrink-0 border-b border-[#1f1f24] bg-[#111]">
      <div
        ref={bar}
        role="tablist"
        data-testid="tab-bar"
        onWheel={onWheel}
        onScroll={measure}
        className="scrollbar-none flex overflow-x-auto"
      >
        <DndContext sensors={sensors} collisionDetection={closestCenter} onDragEnd={onDragEnd}>
          <SortableContext
            items={openTabs.map((t) => t.id)}
            strategy={horizontalListSortingStrategy}
          >
            {openTabs.map((tab) => (
              <SortableTab
                key={tab.id}
                tab={tab}
                selected={tab.id === props.activeTabId}
                editing={tab.id === props.renamingTabId}
                dotColor={dotColor(
                  tab.type === "local" || props.connectedServerIds.has(tab.serverId),
                  props.busyByTab[tab.id] === true,
                )}
                siblingCount={siblingCount(tab, openTabs)}
                onClick={() => props.onActivate(tab.id)}
                onClose={() => props.onClose(tab.id)}
                onStartRename={() => props.onStartRename(tab.id)}
                onSubmitRename={(text) => props.onRename(tab.id, text)}
                onCancelRename={props.onCancelRename}
              />
            ))}
          </SortableContext>
        </DndContext>
      </div>
      {view && (
        <div className="pointer-events-none relative h-[3px]" data-testid="tab-bar-position">
          <div
            className="absolute inset-y-0 rounded bg-[#2a2a30]"
            style={{ left: `${view.left * 100}%`, width: `${view.width * 100}%` }}
          />
        </div>
      )}
    </div>
  );
}

import {
  closestCenter,
  DndContext,
  PointerSensor,
  useSensor,
  useSensors,
  type DragEndEvent,
} from "@dnd-kit/core";
import { horizontalListSortingStrategy, SortableContext } from "@dnd-kit/sortable";
import { useEffect, useRef, type WheelEvent } from "react";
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
  // The active tab is always reachable: it is scrolled into the bar when it
  // changes and when tabs come or go.
  const { activeTabId } = props;
  useEffect(() => {
    if (activeTabId === null || !bar.current) return;
    const tabs = bar.current.querySelectorAll<HTMLElement>("[data-tab-id]");
    const shown = [...tabs].find((el) => el.dataset.tabId === activeTabId);
    shown?.scrollIntoView?.({ block: "nearest", inline: "nearest" });
  }, [activeTabId, openTabs.length]);
  if (openTabs.length === 0) return null;

  // A vertical wheel scrolls the bar sideways, as a mouse without a
  // horizontal wheel has no other way to reach tabs beyond the edge.
  const onWheel = (e: WheelEvent<HTMLDivElement>) => {
    if (Math.abs(e.deltaY) > Math.abs(e.deltaX)) e.currentTarget.scrollLeft += e.deltaY;
  };

  const onDragEnd = ({ active, over }: DragEndEvent) => {
    if (over && over.id !== active.id) props.onReorder(String(active.id), String(over.id));
  };

  return (
    <div
      ref={bar}
      role="tablist"
      data-testid="tab-bar"
      onWheel={onWheel}
      className="flex shrink-0 overflow-x-auto border-b border-[#1f1f24] bg-[#111] [scrollbar-width:thin] [&::-webkit-scrollbar]:h-1 [&::-webkit-scrollbar-thumb]:rounded [&::-webkit-scrollbar-thumb]:bg-[#2a2a30]"
    >
      <DndContext sensors={sensors} collisionDetection={closestCenter} onDragEnd={onDragEnd}>
        <SortableContext items={openTabs.map((t) => t.id)} strategy={horizontalListSortingStrategy}>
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
  );
}

import { useSortable } from "@dnd-kit/sortable";
import { CSS } from "@dnd-kit/utilities";
import { Icon } from "./Icon";
import { InlineRenameField } from "./InlineRenameField";
import { tabBarLabel } from "./labels";
import type { TabLike } from "./types";

export interface SortableTabProps {
  tab: TabLike;
  selected: boolean;
  editing: boolean;
  dotColor: string;
  siblingCount: number;
  onClick: () => void;
  onClose: () => void;
  onStartRename: () => void;
  onSubmitRename: (text: string) => void;
  onCancelRename: () => void;
}

/** One open tab in the tab bar; draggable unless its name is being edited. */
export function SortableTab(props: SortableTabProps) {
  const { tab, selected, editing } = props;
  const { attributes, listeners, setNodeRef, transform, transition, isDragging } = useSortable({
    id: tab.id,
    disabled: editing,
  });
  const label = tabBarLabel(tab, props.siblingCount);
  return (
    <div
      ref={setNodeRef}
      {...attributes}
      {...listeners}
      role="tab"
      aria-selected={selected}
      data-testid="tab"
      data-tab-id={tab.id}
      className={`group flex shrink-0 cursor-default items-center gap-2 border-r border-[#1f1f24] px-3 py-1.5 text-xs select-none ${
        selected ? "bg-[#1a1a1f] text-white" : "text-gray-400 hover:bg-[#16161a]"
      }`}
      style={{
        transform: CSS.Transform.toString(transform),
        transition,
        opacity: isDragging ? 0.5 : 1,
      }}
      // The keyboard stays with the terminal: keys typed around the click reach it.
      onMouseDown={editing ? undefined : (e) => e.preventDefault()}
      onClick={() => {
        if (!editing) props.onClick();
      }}
      onDoubleClick={() => {
        if (!editing) props.onStartRename();
      }}
    >
      <span
        className="inline-block h-1.5 w-1.5 shrink-0 rounded-full"
        data-testid="dot"
        style={{ backgroundColor: props.dotColor }}
      />
      {tab.type === "ssh" && <span className="font-mono text-gray-500">{tab.serverName}/</span>}
      {editing ? (
        <InlineRenameField
          initial={label}
          onSubmit={props.onSubmitRename}
          onCancel={props.onCancelRename}
        />
      ) : (
        <span className="max-w-[140px] truncate font-mono" data-testid="tab-label">
          {label}
        </span>
      )}
      <button
        type="button"
        title="Close"
        aria-label="Close"
        className={`flex text-gray-500 hover:text-gray-200 ${selected ? "" : "invisible group-hover:visible"}`}
        onPointerDown={(e) => e.stopPropagation()}
        onClick={(e) => {
          e.stopPropagation();
          props.onClose();
        }}
      >
        <Icon name="close" size={16} />
      </button>
    </div>
  );
}

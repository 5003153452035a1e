import type { ReactNode } from "react";

export function ScreenTitle({ children }: { children: ReactNode }) {
  return <h1 className="mb-6 text-lg font-semibold text-gray-100">{children}</h1>;
}

export function Card({ children }: { children: ReactNode }) {
  return (
    <div className="overflow-hidden rounded-lg border border-[#2a2a30] bg-[#141417]">
      {children}
    </div>
  );
}

/** A row of a choice list: its text, then a check on the current one. */
export function CheckRow({
  selected,
  onClick,
  children,
}: {
  selected: boolean;
  onClick: () => void;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      aria-pressed={selected}
      onClick={onClick}
      className="flex w-full items-center justify-between gap-3 border-b border-[#2a2a30] px-4 py-3 text-left last:border-b-0 hover:bg-[#1a1a1e]"
    >
      <div className="min-w-0">{children}</div>
      {selected && <CheckIcon />}
    </button>
  );
}

function CheckIcon() {
  return (
    <span
      aria-hidden="true"
      className="material-symbols-outlined"
      style={{ fontSize: 20, lineHeight: 1, color: "#3b82f6" }}
    >
      check
    </span>
  );
}

// The workspace frame's small pieces: the window drag strip, the error banner
// and the empty terminal area.
import { useT, type StringKey } from "../../i18n";

export { DragStrip } from "./TitleBar";

export function ErrorBanner({ text, onDismiss }: { text: string; onDismiss: () => void }) {
  return (
    <div
      role="alert"
      data-testid="error-banner"
      className="w-full shrink-0 cursor-pointer bg-[#3b0d0d] px-3 py-1.5 text-xs text-red-300"
      onClick={onDismiss}
    >
      {text} (click to dismiss)
    </div>
  );
}

/** What is under way (an image upload's progress); not an error, and not dismissed. */
export function NoticeLine({ text }: { text: string }) {
  return (
    <div
      role="status"
      data-testid="notice-line"
      className="w-full shrink-0 bg-[#111827] px-3 py-1.5 text-xs text-gray-300"
    >
      {text}
    </div>
  );
}

export interface EmptyStateProps {
  hasServers: boolean;
  hasTabs: boolean;
  anyConnected: boolean;
  onAddServer: () => void;
  onOpenLocal: () => void;
}

/** What covers the terminal while no tab is open. */
export function EmptyState({
  hasServers,
  hasTabs,
  anyConnected,
  onAddServer,
  onOpenLocal,
}: EmptyStateProps) {
  const { t } = useT();
  let text: StringKey;
  let button: { key: StringKey; onClick: () => void } | null;
  if (!hasServers && !hasTabs) {
    text = "home_noServers";
    button = { key: "home_addServer", onClick: onAddServer };
  } else if (!hasTabs) {
    text = anyConnected ? "home_noTmux" : "home_connecting";
    button = { key: "home_openLocal", onClick: onOpenLocal };
  } else {
    text = "home_pickFromSidebar";
    button = null;
  }
  return (
    <div
      data-testid="empty-state"
      className="absolute inset-0 flex flex-col items-center justify-center gap-3 bg-[#0a0a0a]"
    >
      <p className="text-sm text-gray-500">{t(text)}</p>
      {button && (
        <button
          type="button"
          className="rounded border border-[#2a2a30] px-3 py-1.5 text-sm text-gray-200 hover:bg-[#1a1a1f]"
          onClick={button.onClick}
        >
          {t(button.key)}
        </button>
      )}
    </div>
  );
}

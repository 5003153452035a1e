// Test helpers: a recording fake host and the language provider.
import { act, render, type RenderResult } from "@testing-library/react";
import type { ReactNode } from "react";
import { I18nProvider } from "../../../i18n";
import { setPlatform, type EventHandler, type Platform } from "../../../platform";
import { createPrefStorage, memoryStorage } from "../../../store";
import type { WorkspaceController } from "../../state/controller";
import type { MenuDeps } from "../tabMenu";

export type Call = [string, Record<string, unknown>];

export interface FakeHost {
  calls: Call[];
  /** Calls of one command, their arguments only. */
  args(cmd: string): Record<string, unknown>[];
  emit(event: string, payload: unknown): void;
  listeners(event: string): number;
}

type Answer = (cmd: string, args: Record<string, unknown>) => unknown;

/** Installs a fake platform; `answer` returns a value, a promise, or throws. */
export function fakeHost(answer: Answer = () => null): FakeHost {
  const calls: Call[] = [];
  const subs = new Map<string, Set<EventHandler>>();
  const platform: Platform = {
    isDesktop: true,
    invoke<T>(cmd: string, args: Record<string, unknown> = {}) {
      calls.push([cmd, args]);
      try {
        return Promise.resolve(answer(cmd, args) as T);
      } catch (err) {
        return Promise.reject(err);
      }
    },
    async listen<T>(event: string, handler: EventHandler<T>) {
      const set = subs.get(event) ?? new Set();
      subs.set(event, set);
      set.add(handler as EventHandler);
      return () => set.delete(handler as EventHandler);
    },
  };
  setPlatform(platform);
  return {
    calls,
    args: (cmd) => calls.filter(([c]) => c === cmd).map(([, a]) => a),
    emit: (event, payload) => subs.get(event)?.forEach((h) => h(payload)),
    listeners: (event) => subs.get(event)?.size ?? 0,
  };
}

/** Renders inside the language provider and waits until it shows its children. */
export async function renderWithLang(
  ui: ReactNode,
  lang: "ja" | "en" = "en",
): Promise<RenderResult> {
  const storage = createPrefStorage(memoryStorage({ language_pref: lang }));
  let result!: RenderResult;
  await act(async () => {
    result = render(<I18nProvider storage={storage}>{ui}</I18nProvider>);
  });
  return result;
}

/** Waits (without a fixed delay) until `check` stops throwing. */
export async function until(check: () => void, tries = 200): Promise<void> {
  for (let i = 0; ; i++) {
    try {
      check();
      return;
    } catch (err) {
      if (i >= tries) throw err;
      await act(async () => {
        await new Promise((r) => setTimeout(r, 0));
      });
    }
  }
}

/** jsdom has no PointerEvent; a MouseEvent carries what the handlers read. */
export function installPointerEvent(): void {
  if (typeof window.PointerEvent === "function") return;
  class PointerEventShim extends MouseEvent {
    pointerId: number;
    isPrimary: boolean;
    constructor(type: string, init: PointerEventInit = {}) {
      super(type, init);
      this.pointerId = init.pointerId ?? 1;
      this.isPrimary = init.isPrimary ?? true;
    }
  }
  window.PointerEvent = PointerEventShim as unknown as typeof PointerEvent;
}

/** The menu's needs, read from a workspace controller as it is at each call. */
export const controllerMenuDeps = (ws: WorkspaceController) => (): MenuDeps => ({
  ...ws.snapshot,
  getClient: (id) => ws.getClient(id),
  setWorkspaceError: ws.setWorkspaceError,
  renameTab: ws.renameTab,
  openLocalShell: ws.openLocalShell,
  removeLocalTab: ws.removeLocalTab,
  discoverRemote: () => ws.discovery.discoverRemote(),
  setOpenTabIds: ws.setOpenTabIds,
  setActiveTabId: ws.setActiveTabId,
  closeTab: ws.closeTab,
  renameSessionIds: ws.renameSessionIds,
});

// Test helpers: the fake platform installed as the host, and the language provider.
import { act, render, type RenderResult } from "@testing-library/react";
import type { ReactNode } from "react";
import { I18nProvider } from "../../../i18n";
import { setPlatform } from "../../../platform";
import { fakePlatform, type FakePlatform } from "../../../platform/testing/fakePlatform";
import { createPrefStorage, memoryStorage } from "../../../store";
import type { WorkspaceController } from "../../state/controller";
import type { MenuDeps } from "../tabMenu";

/** Installs a fake platform; `answer` returns a value, a promise, or throws. */
export function fakeHost(
  answer: (cmd: string, args: Record<string, unknown>) => unknown = () => null,
): FakePlatform {
  const host = fakePlatform({ otherwise: answer });
  setPlatform(host);
  return host;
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

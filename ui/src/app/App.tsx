import { StrictMode } from "react";
import { BrowserRouter } from "react-router";
import type { Backend } from "../backend";
import { HookAccountBanner } from "../hooks";
import { I18nProvider } from "../i18n";
import type { KeyValueStorage, PrefStorage } from "../store";
import { AppRoot } from "./AppRoot";
import { StorageBanner } from "./StorageBanner";

/** The application: strict mode, localization, the router, then the root. */
export function App({
  backend,
  prefs,
  storage,
}: {
  backend?: Backend;
  prefs?: PrefStorage;
  /** Where the root keeps the choice to go on without hooks (web storage by default). */
  storage?: KeyValueStorage;
}) {
  return (
    <StrictMode>
      <I18nProvider storage={prefs}>
        {/* The banners take rows of their own above and below the screens,
            so neither covers the title bar's buttons or the terminal's rows. */}
        <div className="flex h-screen flex-col overflow-hidden">
          <StorageBanner />
          <BrowserRouter>
            <div className="relative min-h-0 flex-1">
              <AppRoot backend={backend} storage={storage} />
            </div>
            <HookAccountBanner backend={backend} />
          </BrowserRouter>
        </div>
      </I18nProvider>
    </StrictMode>
  );
}

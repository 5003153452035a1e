import { StrictMode } from "react";
import { BrowserRouter } from "react-router";
import type { Backend } from "../backend";
import { I18nProvider } from "../i18n";
import type { PrefStorage } from "../store";
import { AppRoot } from "./AppRoot";
import { StorageBanner } from "./StorageBanner";

/** The application: strict mode, localization, the router, then the root. */
export function App({ backend, prefs }: { backend?: Backend; prefs?: PrefStorage }) {
  return (
    <StrictMode>
      <I18nProvider storage={prefs}>
        <BrowserRouter>
          <AppRoot backend={backend} />
        </BrowserRouter>
        <StorageBanner />
      </I18nProvider>
    </StrictMode>
  );
}

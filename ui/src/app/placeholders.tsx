// Stand-ins for the screens the routes show; each is replaced by its real
// screen (workspace, settings layout, server list, image/language/font
// settings, hooks page) as it lands. Keep the export names.

import { Link, useOutlet } from "react-router";
import { useT } from "../i18n";

export {
  SettingsLayout,
  ServerList,
  ImageSettings,
  LanguageSettings,
  FontSettings,
} from "../settings";

export function Workspace() {
  const { t } = useT();
  const outlet = useOutlet();
  return (
    <div data-testid="workspace" className="flex h-full">
      <aside data-testid="sidebar" className="w-56 border-r border-gray-800 p-3">
        <Link to="/settings" className="text-sm text-gray-300">
          {t("settings_title")}
        </Link>
      </aside>
      <main className="flex-1 overflow-auto">
        {outlet ?? (
          <p className="p-6 text-sm text-gray-500" data-testid="empty-state">
            {t("home_pickFromSidebar")}
          </p>
        )}
      </main>
    </div>
  );
}

export { HookSettings } from "../hooks";

// Stand-ins for the screens the routes show; each is replaced by its real
// screen (workspace, settings layout, server list, image/language/font
// settings, hooks page) as it lands. Keep the export names.

import { Link, Outlet, useOutlet } from "react-router";
import { NO_RELAY_MESSAGE, useBackend } from "../backend";
import { LANGUAGE_PREFS, useT, type StringKey } from "../i18n";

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

const SETTINGS_NAV: [string, StringKey | null][] = [
  ["/settings/servers", "settings_servers"],
  ["/settings/image", "settings_imageUpload"],
  ["/settings/hooks", null],
  ["/settings/language", "settings_language"],
  ["/settings/fonts", "settings_font"],
];

export function SettingsLayout() {
  const { t } = useT();
  return (
    <div data-testid="settings" className="flex h-full">
      <nav className="w-48 space-y-1 p-3">
        {SETTINGS_NAV.map(([to, key]) => (
          <Link key={to} to={to} className="block text-sm text-gray-300">
            {key ? t(key) : "Claude Hooks"}
          </Link>
        ))}
      </nav>
      <section className="flex-1 p-6">
        <Outlet />
      </section>
    </div>
  );
}

export function ServerList() {
  const { t } = useT();
  return <h1 data-testid="screen-servers">{t("servers_title")}</h1>;
}

export function ImageSettings() {
  const { t } = useT();
  return <h1 data-testid="screen-image">{t("imageUpload_title")}</h1>;
}

export function HookSettings() {
  const { configured } = useBackend().backend;
  return (
    <div data-testid="screen-hooks">
      <h1>Claude Hooks</h1>
      {!configured && <p className="text-sm text-gray-500">{NO_RELAY_MESSAGE}</p>}
    </div>
  );
}

const LANGUAGE_KEYS = {
  system: "settings_language_system",
  ja: "settings_language_ja",
  en: "settings_language_en",
} as const;

export function LanguageSettings() {
  const { t, pref, setPref } = useT();
  return (
    <div data-testid="screen-language">
      <h1>{t("settings_language_title")}</h1>
      {LANGUAGE_PREFS.map((value) => (
        <button key={value} aria-pressed={pref === value} onClick={() => setPref(value)}>
          {t(LANGUAGE_KEYS[value])}
        </button>
      ))}
    </div>
  );
}

export function FontSettings() {
  const { t } = useT();
  return <h1 data-testid="screen-fonts">{t("settings_font_title")}</h1>;
}

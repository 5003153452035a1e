import { NavLink, Outlet } from "react-router";
import { useT, type StringKey } from "../i18n";
import { openUrl } from "../platform";
import { contactFormUrl } from "./contact";
import { Icon } from "./Icon";

interface NavEntry {
  to: string;
  icon: string;
  /** The hooks screen keeps its English name in both languages. */
  label: StringKey | { fixed: string };
}

const NAV: NavEntry[] = [
  { to: "/settings/servers", icon: "dns", label: "settings_servers" },
  { to: "/settings/image", icon: "image", label: "settings_imageUpload" },
  { to: "/settings/hooks", icon: "notifications_active", label: { fixed: "Claude Hooks" } },
  { to: "/settings/language", icon: "language", label: "settings_language" },
  { to: "/settings/fonts", icon: "text_fields", label: "settings_font" },
];

const entryClass = "flex w-full items-center gap-2.5 rounded-md px-2.5 py-1.5 text-left text-sm";

export function SettingsLayout({ contactUrl = contactFormUrl }: { contactUrl?: string }) {
  const { t } = useT();

  const openContact = () => {
    if (!contactUrl) return;
    openUrl(contactUrl).catch((err) => console.warn("[settings] contact form not opened:", err));
  };

  return (
    <div data-testid="settings" className="flex h-full min-h-0 flex-1">
      <nav
        className="flex shrink-0 flex-col border-r border-[#2a2a30] bg-[#0e0e11] px-3 py-4"
        style={{ width: 224 }}
      >
        <h2 className="mb-3 px-2.5 text-[11px] font-semibold tracking-wider text-gray-500 uppercase">
          {t("settings_title")}
        </h2>
        <div className="flex flex-col gap-0.5">
          {NAV.map(({ to, icon, label }) => (
            <NavLink
              key={to}
              to={to}
              className={({ isActive }) =>
                `${entryClass} ${
                  isActive
                    ? "bg-[#1f1f24] text-white"
                    : "text-gray-400 hover:bg-[#18181c] hover:text-gray-200"
                }`
              }
            >
              <Icon name={icon} size={18} />
              <span>{typeof label === "string" ? t(label) : label.fixed}</span>
            </NavLink>
          ))}
          <button
            type="button"
            onClick={openContact}
            className={`${entryClass} text-gray-400 hover:bg-[#18181c] hover:text-gray-200`}
          >
            <Icon name="mail" size={18} />
            <span className="flex-1">{t("settings_contact")}</span>
            <Icon name="open_in_new" size={14} />
          </button>
        </div>
        <div className="mt-auto px-2.5 pt-4 font-mono text-[11px] text-gray-600">v1.0.0</div>
      </nav>
      <section className="min-w-0 flex-1 overflow-y-auto">
        <Outlet />
      </section>
    </div>
  );
}

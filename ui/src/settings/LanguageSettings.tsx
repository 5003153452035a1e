import { LANGUAGE_PREFS, useT, type LanguagePref, type StringKey } from "../i18n";
import { Card, CheckRow, ScreenTitle } from "./Card";

const LABELS: Record<LanguagePref, StringKey> = {
  system: "settings_language_system",
  ja: "settings_language_ja",
  en: "settings_language_en",
};

export function LanguageSettings() {
  const { t, pref, setPref } = useT();
  return (
    <div data-testid="screen-language" className="mx-auto max-w-xl p-8">
      <ScreenTitle>{t("settings_language_title")}</ScreenTitle>
      <Card>
        {LANGUAGE_PREFS.map((value) => (
          <CheckRow key={value} selected={pref === value} onClick={() => setPref(value)}>
            <span className="text-sm text-gray-100">{t(LABELS[value])}</span>
          </CheckRow>
        ))}
      </Card>
    </div>
  );
}

import { useT } from "../i18n";
import { terminalFontStack, terminalFonts, useTerminalFont } from "../terminal";
import { Card, CheckRow, ScreenTitle } from "./Card";

export function FontSettings() {
  const { t } = useT();
  const { font, setTerminalFont } = useTerminalFont();
  return (
    <div data-testid="screen-fonts" className="mx-auto max-w-xl p-8">
      <ScreenTitle>{t("settings_font_title")}</ScreenTitle>
      <Card>
        {terminalFonts.map(({ value, label }) => (
          <CheckRow key={value} selected={font === value} onClick={() => setTerminalFont(value)}>
            <div className="text-sm text-gray-100">{label}</div>
            <div
              className="mt-0.5 text-xs text-gray-500"
              style={{ fontFamily: terminalFontStack(value) }}
            >
              AaBb 0123 → ←
            </div>
          </CheckRow>
        ))}
      </Card>
      <p className="mt-3 text-xs text-gray-500">{t("settings_font_note")}</p>
    </div>
  );
}

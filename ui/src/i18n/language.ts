import { strings, type Lang } from "./strings";

export type LanguagePref = "system" | "ja" | "en";

export const LANGUAGE_PREFS: readonly LanguagePref[] = ["system", "ja", "en"];

export function isLanguagePref(value: unknown): value is LanguagePref {
  return typeof value === "string" && (LANGUAGE_PREFS as readonly string[]).includes(value);
}

function navigatorLanguage(): string | undefined {
  return typeof navigator === "undefined" ? undefined : navigator.language;
}

/** The web view's language: "ja" for any ja tag, else "en" (an absent tag too). */
export function platformLanguage(tag: string | null | undefined = navigatorLanguage()): Lang {
  return (tag ?? "en").toLowerCase().startsWith("ja") ? "ja" : "en";
}

/** "ja" and "en" stand for themselves; "system" and anything else follow the platform. */
export function resolveLanguage(
  pref: unknown,
  tag: string | null | undefined = navigatorLanguage(),
): Lang {
  return pref === "ja" || pref === "en" ? pref : platformLanguage(tag);
}

const PLACEHOLDER = /\{\{([A-Za-z0-9_]+)\}\}/g;

/** Fills {{name}} from values; without values the text comes back as it is. */
export function fillPlaceholders(text: string, values?: Record<string, unknown>): string {
  if (!values) return text;
  return text.replace(PLACEHOLDER, (_match, name: string) => {
    const value = Object.prototype.hasOwnProperty.call(values, name) ? values[name] : undefined;
    return value === undefined || value === null ? "" : String(value);
  });
}

/** The text of key in lang, falling back to Japanese, then to the key itself. */
export function translate(lang: Lang, key: string, values?: Record<string, unknown>): string {
  const own = Object.prototype.hasOwnProperty.call(strings[lang], key)
    ? strings[lang][key]
    : undefined;
  const text =
    own ?? (Object.prototype.hasOwnProperty.call(strings.ja, key) ? strings.ja[key] : key);
  return fillPlaceholders(text, values);
}

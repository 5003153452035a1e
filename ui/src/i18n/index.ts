export { I18nProvider, useLang, useT, type I18nValue, type TFunction } from "./I18nProvider";
export {
  fillPlaceholders,
  isLanguagePref,
  LANGUAGE_PREFS,
  platformLanguage,
  resolveLanguage,
  translate,
  type LanguagePref,
} from "./language";
export { en, ja, strings, type Lang, type StringKey } from "./strings";

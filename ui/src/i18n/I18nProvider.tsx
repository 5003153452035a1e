import { createContext, useCallback, useContext, useEffect, useMemo, useState } from "react";
import type { ReactNode } from "react";
import { PLAIN_KEYS, prefStorage, type PrefStorage } from "../store";
import {
  isLanguagePref,
  platformLanguage,
  resolveLanguage,
  translate,
  type LanguagePref,
} from "./language";
import type { Lang, StringKey } from "./strings";

export type TFunction = (key: StringKey, values?: Record<string, unknown>) => string;

export interface I18nValue {
  lang: Lang;
  pref: LanguagePref;
  setPref: (pref: LanguagePref) => void;
  t: TFunction;
}

const I18nContext = createContext<I18nValue | null>(null);

export function I18nProvider({
  children,
  storage = prefStorage,
}: {
  children: ReactNode;
  storage?: PrefStorage;
}) {
  const [pref, setPrefState] = useState<LanguagePref | null>(null);

  useEffect(() => {
    let live = true;
    storage.get(PLAIN_KEYS.languagePref).then(
      (stored) =>
        live && setPrefState((current) => current ?? (isLanguagePref(stored) ? stored : "system")),
      (err) => {
        // Unreadable storage must not leave the window blank for good.
        console.warn("[i18n] language preference unreadable:", err);
        if (live) setPrefState((current) => current ?? "system");
      },
    );
    return () => {
      live = false;
    };
  }, [storage]);

  const setPref = useCallback(
    (next: LanguagePref) => {
      setPrefState(next);
      storage
        .set(PLAIN_KEYS.languagePref, next)
        .catch((err) => console.warn("[i18n] language preference not saved:", err));
    },
    [storage],
  );

  const value = useMemo<I18nValue | null>(() => {
    if (pref === null) return null;
    const lang = resolveLanguage(pref);
    return { lang, pref, setPref, t: (key, values) => translate(lang, key, values) };
  }, [pref, setPref]);

  if (!value) return null;
  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useT(): I18nValue {
  const value = useContext(I18nContext);
  if (!value) throw new Error("useT must be used within I18nProvider");
  return value;
}

/** The interface's language; the platform's outside the provider (a screen mounted on its own). */
export function useLang(): Lang {
  return useContext(I18nContext)?.lang ?? platformLanguage();
}

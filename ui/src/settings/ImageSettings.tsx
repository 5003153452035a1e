import { useEffect, useState } from "react";
import { useT, type StringKey } from "../i18n";
import { jsonStore, type JsonStore } from "../store";
import { Card, ScreenTitle } from "./Card";

export const GENERAL_SETTINGS = "settings.general";

type Option = { value: number; label: StringKey | string };

const MAX_SIZES: Option[] = [
  { value: 0, label: "imageUpload_original" },
  { value: 2048, label: "2048px" },
  { value: 1280, label: "1280px" },
  { value: 800, label: "800px" },
];

const QUALITIES: Option[] = [
  { value: 0.8, label: "imageUpload_qualityHigh" },
  { value: 0.6, label: "imageUpload_qualityMedium" },
  { value: 0.4, label: "imageUpload_qualityLow" },
];

const isKey = (label: string): label is StringKey => label.startsWith("imageUpload_");

function OptionRow({
  heading,
  options,
  current,
  onPick,
}: {
  heading: string;
  options: Option[];
  current: unknown;
  onPick: (value: number) => void;
}) {
  const { t } = useT();
  return (
    <div role="group" aria-label={heading} className="px-4 py-3">
      <div className="mb-2 text-xs text-gray-400">{heading}</div>
      <div className="flex flex-wrap gap-2">
        {options.map(({ value, label }) => (
          <button
            key={value}
            type="button"
            aria-pressed={current === value}
            onClick={() => onPick(value)}
            className={`rounded-md border px-3 py-1.5 text-sm ${
              current === value
                ? "border-[#3b82f6] bg-[#3b82f6]/15 text-white"
                : "border-[#2a2a30] text-gray-400 hover:text-gray-200"
            }`}
          >
            {isKey(label) ? t(label) : label}
          </button>
        ))}
      </div>
    </div>
  );
}

export function ImageSettings({ store = jsonStore }: { store?: JsonStore }) {
  const { t } = useT();
  const [maxSize, setMaxSize] = useState<unknown>(1280);
  const [quality, setQuality] = useState<unknown>(0.6);

  useEffect(
    () =>
      store.subscribe(GENERAL_SETTINGS, (value) => {
        if (typeof value !== "object" || value === null) return;
        const general = value as Record<string, unknown>;
        if ("imageMaxSize" in general) setMaxSize(general.imageMaxSize);
        if ("imageQuality" in general) setQuality(general.imageQuality);
      }),
    [store],
  );

  const pick = (field: "imageMaxSize" | "imageQuality", value: number) => {
    (field === "imageMaxSize" ? setMaxSize : setQuality)(value);
    store
      .merge(GENERAL_SETTINGS, { [field]: value })
      .catch((err) => console.warn("[settings] image setting not saved:", err));
  };

  return (
    <div data-testid="screen-image" className="mx-auto max-w-xl p-8">
      <ScreenTitle>{t("imageUpload_title")}</ScreenTitle>
      <Card>
        <OptionRow
          heading={t("imageUpload_maxSize")}
          options={MAX_SIZES}
          current={maxSize}
          onPick={(v) => pick("imageMaxSize", v)}
        />
        <div className="border-t border-[#2a2a30]" />
        <OptionRow
          heading={t("imageUpload_quality")}
          options={QUALITIES}
          current={quality}
          onPick={(v) => pick("imageQuality", v)}
        />
      </Card>
    </div>
  );
}

import { useId } from "react";

export function FormField({
  label,
  type = "text",
  value,
  onChange,
  placeholder,
}: {
  label: string;
  type?: "text" | "number" | "password";
  value: string;
  onChange: (value: string) => void;
  placeholder?: string;
}) {
  const id = useId();
  return (
    <div className="flex flex-col gap-1">
      <label htmlFor={id} className="text-xs text-gray-400">
        {label}
      </label>
      <input
        id={id}
        type={type}
        value={value}
        placeholder={placeholder}
        onChange={(e) => onChange(e.target.value)}
        autoCapitalize="off"
        autoCorrect="off"
        autoComplete="off"
        spellCheck={false}
        className={inputClass}
      />
    </div>
  );
}

export const inputClass =
  "w-full rounded-md border border-[#2a2a30] bg-[#0e0e11] px-3 py-2 text-sm text-gray-100 placeholder:text-gray-600 focus:border-[#3b82f6] focus:outline-none";

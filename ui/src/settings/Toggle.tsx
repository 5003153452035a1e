/** A pill switch; the parent owns the state and flips it in `onChange`. */
export function Toggle({
  checked,
  onChange,
  label,
}: {
  checked: boolean;
  onChange: () => void;
  label?: string;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      onClick={onChange}
      className="relative shrink-0 rounded-full transition-colors"
      style={{ width: 40, height: 20, background: checked ? "#3b82f6" : "#2a2a30" }}
    >
      <span
        className="absolute rounded-full bg-white transition-transform"
        style={{
          width: 16,
          height: 16,
          top: 2,
          left: 2,
          transform: checked ? "translateX(20px)" : "translateX(0)",
        }}
      />
    </button>
  );
}

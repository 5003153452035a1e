import { useCallback, useEffect, useRef, useState, type FormEvent } from "react";

interface Pending {
  message: string;
  initial: string;
  resolve: (answer: string | null) => void;
}

/**
 * A modal text prompt drawn by the page (the web view has none of its own).
 * `secret` hides what is typed (a password).
 */
export function usePrompt({ secret = false }: { secret?: boolean } = {}) {
  const [pending, setPending] = useState<Pending | null>(null);
  const prompt = useCallback(
    (message: string, initial: string) =>
      new Promise<string | null>((resolve) => {
        setPending((prev) => {
          prev?.resolve(null);
          return { message, initial, resolve };
        });
      }),
    [],
  );
  const close = (answer: string | null) => {
    pending?.resolve(answer);
    setPending(null);
  };
  const element = pending ? (
    <PromptDialog
      key={pending.message + pending.initial}
      message={pending.message}
      initial={pending.initial}
      secret={secret}
      onClose={close}
    />
  ) : null;
  return { prompt, element, open: pending !== null };
}

function PromptDialog({
  message,
  initial,
  secret,
  onClose,
}: {
  message: string;
  initial: string;
  secret: boolean;
  onClose: (answer: string | null) => void;
}) {
  const [value, setValue] = useState(initial);
  const input = useRef<HTMLInputElement>(null);
  const form = useRef<HTMLFormElement>(null);
  useEffect(() => {
    input.current?.focus();
    input.current?.select();
    // The dialog is modal: whatever takes the keyboard meanwhile (the
    // terminal focusing itself after a tab change, say) gives it back, so
    // typing never goes behind the dialog.
    const keep = (e: FocusEvent) => {
      if (form.current && e.target instanceof Node && !form.current.contains(e.target)) {
        input.current?.focus();
      }
    };
    document.addEventListener("focusin", keep);
    return () => document.removeEventListener("focusin", keep);
  }, []);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    onClose(value);
  };
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/50">
      <form
        ref={form}
        role="dialog"
        aria-modal="true"
        aria-label={message}
        className="w-80 rounded border border-[#2a2a30] bg-[#141418] p-4 text-sm text-gray-200"
        onSubmit={submit}
        onKeyDown={(e) => {
          e.stopPropagation();
          if (e.key === "Escape") {
            e.preventDefault();
            onClose(null);
          }
        }}
      >
        <label className="mb-2 block">
          {message}
          <input
            ref={input}
            autoFocus
            type={secret ? "password" : "text"}
            autoComplete="off"
            value={value}
            onChange={(e) => setValue(e.target.value)}
            className="mt-2 block w-full rounded border border-[#2a2a30] bg-[#0a0a0a] px-2 py-1 font-mono"
          />
        </label>
        <div className="flex justify-end gap-2">
          <button type="button" onClick={() => onClose(null)} className="px-3 py-1 text-gray-400">
            Cancel
          </button>
          <button type="submit" className="rounded bg-[#2a2a30] px-3 py-1">
            OK
          </button>
        </div>
      </form>
    </div>
  );
}

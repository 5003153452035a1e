import { useEffect, useRef, type KeyboardEvent } from "react";

export interface InlineRenameFieldProps {
  initial: string;
  onSubmit: (text: string) => void;
  onCancel: () => void;
}

// Some input methods send their final Enter just after compositionend.
const COMPOSITION_GRACE_MS = 50;

/** The tab's label edited in place; Enter or leaving commits, Escape cancels. */
export function InlineRenameField({ initial, onSubmit, onCancel }: InlineRenameFieldProps) {
  const ref = useRef<HTMLSpanElement>(null);
  const composedAt = useRef(-Infinity);
  const done = useRef(false);

  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    el.textContent = initial;
    el.focus();
    const range = document.createRange();
    range.selectNodeContents(el);
    const selection = window.getSelection();
    selection?.removeAllRanges();
    selection?.addRange(range);
    // Only once: the field owns its text while it is shown.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const text = () => ref.current?.textContent ?? "";
  const finish = (submit: boolean) => {
    if (done.current) return;
    done.current = true;
    if (submit) onSubmit(text());
    else onCancel();
  };

  const onKeyDown = (e: KeyboardEvent) => {
    e.stopPropagation();
    const native = e.nativeEvent;
    if (
      native.isComposing ||
      native.keyCode === 229 ||
      performance.now() - composedAt.current < COMPOSITION_GRACE_MS
    )
      return;
    if (e.key === "Enter") {
      e.preventDefault();
      finish(true);
    } else if (e.key === "Escape") {
      e.preventDefault();
      finish(false);
    }
  };

  return (
    <span
      ref={ref}
      role="textbox"
      aria-label="Tab name"
      data-testid="rename-field"
      contentEditable="plaintext-only"
      suppressContentEditableWarning
      spellCheck={false}
      className="inline-block max-w-[140px] overflow-hidden font-mono whitespace-nowrap underline decoration-[rgb(107,114,128)] underline-offset-2 outline-none"
      onClick={(e) => e.stopPropagation()}
      onPointerDown={(e) => e.stopPropagation()}
      onKeyDown={onKeyDown}
      onKeyUp={(e) => e.stopPropagation()}
      onCompositionEnd={() => {
        composedAt.current = performance.now();
      }}
      onBlur={() => finish(true)}
    />
  );
}

/**
 * A drag that starts in the padding around the surface (the owner's margin
 * is not part of the text) selects from the nearest cell of the row under
 * the pointer. Left to itself, the web view anchors such a drag at the start
 * of the row above, and the copy takes that row along. Returns the undo.
 */
export function selectFromPadding(surface: HTMLElement, layer: HTMLElement): () => void {
  const doc = surface.ownerDocument;
  /** The text position nearest to a point, with the point pulled inside the surface. */
  const caretNear = (x: number, y: number): Range | null => {
    const r = surface.getBoundingClientRect();
    const cx = Math.min(Math.max(x, r.left + 1), r.right - 1);
    const cy = Math.min(Math.max(y, r.top + 1), r.bottom - 1);
    const caret = doc.caretRangeFromPoint?.(cx, cy) ?? null;
    return caret && layer.contains(caret.startContainer) ? caret : null;
  };
  const onDown = (e: MouseEvent) => {
    const target = e.target;
    // Only a press on an element around the surface: its padding.
    if (e.button !== 0 || !(target instanceof Node) || target === surface) return;
    if (surface.contains(target) || !target.contains(surface)) return;
    const start = caretNear(e.clientX, e.clientY);
    const selection = doc.getSelection();
    if (!start || !selection) return;
    e.preventDefault();
    selection.collapse(start.startContainer, start.startOffset);
    const onMove = (m: MouseEvent) => {
      const to = caretNear(m.clientX, m.clientY);
      if (to) selection.extend(to.startContainer, to.startOffset);
    };
    const onUp = () => {
      doc.removeEventListener("mousemove", onMove, true);
      doc.removeEventListener("mouseup", onUp, true);
    };
    doc.addEventListener("mousemove", onMove, true);
    doc.addEventListener("mouseup", onUp, true);
  };
  doc.addEventListener("mousedown", onDown, true);
  return () => doc.removeEventListener("mousedown", onDown, true);
}

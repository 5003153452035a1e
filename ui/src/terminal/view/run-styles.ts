import { runCss } from "./palette";

// Runs take their style from a shared class rather than an inline style: the
// engine parses each rule once and can share styles between equal runs.
// Classes live in one generated sheet per document; past a bound (many true
// colours) further styles fall back to inline CSS.
const MAX_CLASSES = 4096;

class RunStyles {
  private readonly classes = new Map<string, string>();
  private readonly sheet: CSSStyleSheet | null;

  constructor(doc: Document) {
    const el = doc.createElement("style");
    el.dataset.terminalRuns = "";
    doc.head.appendChild(el);
    this.sheet = el.sheet;
  }

  /** The class for a run's attribute words, "" for the default style, or null to style inline. */
  classFor(fgWord: number, bgWord: number): string | null {
    const key = fgWord + ":" + bgWord;
    const known = this.classes.get(key);
    if (known !== undefined) return known;
    const css = runCss(fgWord, bgWord);
    if (css === "") {
      this.classes.set(key, "");
      return "";
    }
    if (!this.sheet || this.classes.size >= MAX_CLASSES) return null;
    const name = `trm-run-${this.classes.size}`;
    this.sheet.insertRule(`.${name}{${css}}`, this.sheet.cssRules.length);
    this.classes.set(key, name);
    return name;
  }
}

const perDocument = new WeakMap<Document, RunStyles>();

export function runStyles(doc: Document): RunStyles {
  let styles = perDocument.get(doc);
  if (!styles) {
    styles = new RunStyles(doc);
    perDocument.set(doc, styles);
  }
  return styles;
}

const PASTE_START = "\x1b[200~";
const PASTE_END = "\x1b[201~";

/**
 * Pasted text as the program should get it: between the bracketed-paste
 * markers while it asked for them (mode 2004), so a shell does not run a
 * pasted line on its own; any end marker inside the text is taken out first,
 * so the paste cannot end early. Without the mode the text goes as it is.
 */
export function pasteText(text: string, bracketed: boolean): string {
  if (!bracketed) return text;
  let inner = text;
  // Taking one marker out can join the pieces of another.
  while (inner.includes(PASTE_END)) inner = inner.split(PASTE_END).join("");
  return PASTE_START + inner + PASTE_END;
}

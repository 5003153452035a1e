// The screens of plain local shells. Nothing else keeps what a shell printed
// (a tmux tab is drawn again by tmux, a plain shell is not), so each plain
// shell tab has a terminal model of its own that takes all of its output,
// shown or not; the view draws the model of the tab it is attached to, and
// coming back shows everything, scrollback included.
import {
  clipboardClient,
  TerminalEmulator,
  type TerminalHandle,
  type TerminalModel,
} from "../../terminal";
import { isLocalTmuxTab } from "./tabs";
import type { TabRecord } from "./types";

const SCROLLBACK = 5000;

export class LocalScreens {
  private models = new Map<string, TerminalModel>();
  private shownTab: string | null = null;

  constructor(private readonly view: () => TerminalHandle | null) {}

  /** The tab's model, made on first use at the view's size. */
  modelFor(tabId: string): TerminalModel {
    let model = this.models.get(tabId);
    if (!model) {
      const size = this.view()?.fit() ?? { cols: 80, rows: 24 };
      const shown = () => this.shownTab === tabId;
      // A hidden shell does not write to the clipboard.
      const client = {
        writeClipboard: (text: string) => shown() && clipboardClient.writeClipboard?.(text),
      };
      model = new TerminalEmulator(size.cols, size.rows, SCROLLBACK, client);
      this.models.set(tabId, model);
    }
    return model;
  }

  /**
   * The view made ready for the tab being attached: a plain shell's kept
   * screen, any other tab's cleared one. The size the view fits to.
   */
  present(tab: TabRecord): { cols: number; rows: number } {
    const plain = tab.type === "local" && !isLocalTmuxTab(tab);
    this.show(plain ? tab.id : null);
    const view = this.view();
    if (!view) return { cols: 80, rows: 24 };
    if (!plain) view.reset();
    return view.fit();
  }

  /** The view draws this tab's model (null: the view's own emulator). */
  show(tabId: string | null): void {
    this.shownTab = tabId;
    this.view()?.showModel?.(tabId === null ? null : this.modelFor(tabId));
  }

  get shown(): string | null {
    return this.shownTab;
  }

  /** Output of the tab's shell: into its model, drawn when the view shows it. */
  write(tabId: string, data: string): void {
    const view = this.view();
    if (this.shownTab === tabId && view) view.write(data);
    else this.modelFor(tabId).write(data);
  }

  /** A new view (back from the settings screens) draws the shown model too. */
  viewChanged(): void {
    if (this.shownTab !== null) this.show(this.shownTab);
  }

  forget(tabId: string): void {
    if (this.shownTab === tabId) this.show(null);
    this.models.delete(tabId);
  }
}

// Real X pointer clicks at points of the page, for the end-to-end tests.
import { waitFor } from "../harness.mjs";

/** The application's main window, activated. */
export function mainWindow(app) {
  const id = app.x("xdotool", "search", "--onlyvisible", "--name", "Orvella").trim().split("\n")[0];
  app.x("xdotool", "windowactivate", "--sync", id);
  return id;
}

/**
 * Where the page sits in the main window, found by one calibrating click on
 * the terminal area: the window's id, and `at`, which turns a point of the
 * page (client coordinates) into xdotool's coordinates in that window.
 */
export async function pagePoints(app) {
  const main = mainWindow(app);
  await app.session.run(() => {
    window.__lastDown = null;
    window.addEventListener("mousedown", (e) => (window.__lastDown = [e.clientX, e.clientY]), {
      capture: true,
      once: true,
    });
  });
  app.x("xdotool", "mousemove", "--window", main, "700", "500", "click", "1");
  const [cx, cy] = await app.session.waitFor("the calibrating click", () => window.__lastDown);
  const at = ([x, y]) => [String(Math.round(x + 700 - cx)), String(Math.round(y + 500 - cy))];
  return { main, at };
}

/** Clicks with the real pointer at a point of the page (client coordinates). */
export async function clickAt(app, x, y) {
  const { main, at } = await pagePoints(app);
  app.x("xdotool", "mousemove", "--window", main, ...at([x, y]), "click", "1");
}

/** Clicks the centre of the first element matching `selector`, whose text matches `text` when given. */
export async function clickElement(app, selector, text) {
  const centre = (selector, text) => {
    const el = [...document.querySelectorAll(selector)].find(
      (e) => text === null || e.textContent.trim() === text,
    );
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return [r.left + r.width / 2, r.top + r.height / 2];
  };
  const [x, y] = await waitFor(`${selector} on the page`, () =>
    app.session.run(centre, selector, text ?? null),
  );
  await clickAt(app, x, y);
}

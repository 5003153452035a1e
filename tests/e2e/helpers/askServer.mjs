// The set-up of the tests against a real sshd that takes a password: the
// fixture's sshd with its password account, the application, and one
// "Ask each time" server for that sshd, whose password the page asks for.
import { startApp, waitFor } from "../harness.mjs";
import { withAskServer } from "./page.mjs";
import { mainWindow } from "./pointer.mjs";
import { loadSshd } from "./sshd.mjs";

/**
 * Starts sshd, runs `prepare` (tmux sessions the first pass is to find), then
 * the application with `env`, and saves `server` ({ id, name }). Returns
 * { app, sshd, user }; the caller stops app and sshd.
 */
export async function startWithAskServer({ env, server, prepare }) {
  const fixture = await loadSshd();
  const user = fixture.PASSWORD_USER;
  const sshd = await fixture.startSshd({ passwords: true, user: fixture.passwordAccount() });
  prepare?.(sshd, user);
  const app = await startApp({ env });
  await withAskServer(app, sshd, { ...server, username: user.name });
  return { app, sshd, user };
}

/**
 * Waits for the page's password dialog (`label`, its accessible name, when
 * given), then types the password into it with the real keyboard and presses
 * Return. Returns the main window's id.
 */
export async function typePassword(app, password, label) {
  await waitFor(label ? `the password dialog "${label}"` : "the password dialog", () =>
    app.session.run((name) => {
      const dialog = document.querySelector('[role="dialog"]');
      return (
        !!dialog?.querySelector("input") && (!name || dialog.getAttribute("aria-label") === name)
      );
    }, label ?? ""),
  );
  const win = mainWindow(app);
  app.x("xdotool", "type", "--delay", "20", password);
  app.x("xdotool", "key", "Return");
  return win;
}

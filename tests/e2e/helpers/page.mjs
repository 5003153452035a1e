// What the end-to-end tests and the benchmarks read from and do in the page.
import { waitFor } from "../harness.mjs";

/** Past the sign-in screen without hooks: no relay runs here (or the user's own does). */
export const withoutHooks = (app) =>
  app.session.waitFor("the way on without hooks", () => {
    const button = [...document.querySelectorAll("button")].find((b) =>
      /without hooks/i.test(b.textContent),
    );
    button?.click();
    return !!button || !!document.querySelector('[data-testid="sidebar"]');
  });

/** The drawn rows of the shown terminal, blanks as spaces, trailing blanks trimmed. */
export const screenRows = (app) =>
  app.session.run(() =>
    [...(document.querySelector(".cursor-text")?.children ?? [])].map((row) =>
      row.textContent.replace(/\u00a0/g, " ").trimEnd(),
    ),
  );

/**
 * Saves one "Ask each time" server for the fixture's sshd as the settings
 * store it, and reloads the page, which reads the list when it loads; then
 * past the sign-in screen. The page asks for the password next.
 */
export async function withAskServer(app, sshd, { id, name, username }) {
  const servers = [
    {
      id,
      name,
      host: sshd.host,
      port: sshd.port,
      username,
      authType: "passwordPrompt",
      autoConnect: true,
      createdAt: 0,
    },
  ];
  await app.session.run(
    (list) => localStorage.setItem("ov:servers", JSON.stringify(list)),
    servers,
  );
  await app.session.refresh();
  await withoutHooks(app);
}

/** The saved-server record "server-1" for the fixture's sshd, which logs in with its key. */
export const keyServer = (sshd) => ({
  id: "server-1",
  name: "bench",
  host: sshd.host,
  port: sshd.port,
  username: sshd.username,
  authType: "privateKey",
  createdAt: 0,
});

/**
 * Saves one server for the fixture's sshd that logs in with its key, kept in
 * the keychain as the server form keeps it, and reloads the page, which reads
 * the list when it loads; then waits, past the sign-in screen, until a tab
 * whose id is `tabId` (or, for an id ending in ":", starts with it) is in the
 * sidebar. Returns that tab's id.
 */
export async function withKeyServer(app, sshd, tabId, timeoutMs = 30000) {
  const server = keyServer(sshd);
  await app.session
    .run(
      async (key, servers) => {
        await window.__PLOVRIN__.invoke("keychain_save", {
          key: "server-key-server-1",
          value: key,
        });
        localStorage.setItem("ov:servers", servers);
        location.reload();
      },
      sshd.privateKey,
      JSON.stringify([server]),
    )
    // The reload ends the script's page before it answers.
    .catch(() => {});
  const selector = tabId.endsWith(":") ? `[data-tab-id^="${tabId}"]` : `[data-tab-id="${tabId}"]`;
  return waitFor(
    "the server's tab in the sidebar",
    () =>
      app.session
        .run((selector) => {
          const button = [...document.querySelectorAll("button")].find((b) =>
            /without hooks/i.test(b.textContent),
          );
          button?.click();
          return document.querySelector(selector)?.dataset.tabId ?? null;
        }, selector)
        .catch(() => null),
    timeoutMs,
  );
}

// What the end-to-end tests read from and do in the page.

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

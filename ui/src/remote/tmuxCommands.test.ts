import { describe, expect, it } from "vitest";
import {
  attachLine,
  captureCommand,
  execTimeoutMessage,
  listSessionsCommand,
  listWindowsCommand,
  newWindowCommand,
  parseClientTtys,
  parseSessions,
  parseWindows,
  quoteWord,
  renameSessionCommand,
  renameWindowCommand,
  selectWindowCommand,
  withPath,
} from "./index";
import { commandOf, scriptOf } from "./testing/lines";

describe("remote command lines", () => {
  it("quotes outside text as one single-quoted word", () => {
    expect(quoteWord("plain")).toBe("'plain'");
    expect(quoteWord(`it's "$x" \`y\` \\z`)).toBe(`'it'\\''s "$x" \`y\` \\z'`);
    expect(quoteWord("")).toBe("''");
  });

  it("hands every line to sh as one base64 word, whatever the login shell", () => {
    const line = withPath("tmux ls");
    expect(line).toMatch(/^echo [A-Za-z0-9+/=]+ \| base64 -d \| sh$/);
    expect(scriptOf(line)).toBe(
      'PATH="/opt/homebrew/bin:/usr/local/bin:/opt/local/bin:$PATH"; export PATH; ' +
        "printf '%s\\n' '--plvr-answer-start--'; (\ntmux ls\n) </dev/null 2>&1; " +
        "printf '\\n%s %s\\n' '--plvr-answer-end--' \"$?\"",
    );
    expect(commandOf(withPath("echo é ✓"))).toBe("echo é ✓");
    // data rides as sh's one argument, after "--" (a leading "+" is no option)
    expect(withPath("x", "+ab/c=")).toMatch(/ \| base64 -d \| sh -s -- \+ab\/c=$/);
    expect(() => withPath("x", "a b")).toThrow();
    const attach = attachLine("exec tmux -u 'attach'");
    expect(attach).toMatch(/^echo [A-Za-z0-9+/=]+ \| base64 -d \| sh$/);
    expect(scriptOf(attach)).toBe(
      'PATH="/opt/homebrew/bin:/usr/local/bin:/opt/local/bin:$PATH"; export PATH; ' +
        "export TERM=xterm-256color; exec tmux -u 'attach' <&2",
    );
  });

  it("names sessions exactly and windows by id; names follow --", () => {
    expect(listSessionsCommand()).toBe(
      "LANG=en_US.UTF-8 tmux -u list-sessions -F '#{session_name}|||#{session_windows}|||#{session_attached}' 2>/dev/null",
    );
    expect(listWindowsCommand("s")).toBe(
      "LANG=en_US.UTF-8 tmux -u list-windows -t '=s' -F '#{window_index}|||#{window_name}|||#{window_active}|||#{window_id}' 2>/dev/null",
    );
    expect(selectWindowCommand("my s", 3)).toBe("tmux select-window -t '=my s:3'");
    expect(selectWindowCommand("my s", "@12")).toBe("tmux select-window -t '@12'");
    expect(captureCommand("s", "@2")).toBe("tmux capture-pane -p -e -t '@2' 2>/dev/null");
    expect(newWindowCommand("s")).toBe("tmux new-window -a -P -F '#{window_id}' -t '=s:'");
    expect(newWindowCommand("s", "/home/o'neil")).toBe(
      "tmux new-window -a -P -F '#{window_id}' -t '=s:' -c '/home/o'\\''neil'",
    );
    expect(renameWindowCommand("s", "@1", "-x$(id)")).toBe(
      "LANG=en_US.UTF-8 tmux -u rename-window -t '@1' -- '-x$(id)'",
    );
    expect(renameSessionCommand("work", "-n").split("\n")).toEqual([
      "id=$(tmux display-message -p -t '=work:' '#{session_id}')",
      `[ -n "$id" ] || { printf "can't find session: %s\\n" 'work'; exit 1; }`,
      "LANG=en_US.UTF-8 tmux -u rename-session -t \"$id\" -- '-n' || exit 1",
      "LANG=en_US.UTF-8 tmux -u display-message -p -t \"$id\" '#{session_name}'",
    ]);
    expect(() => selectWindowCommand("s", 1.5)).toThrow("not an integer: 1.5");
    expect(() => selectWindowCommand("s", "@1; id")).toThrow("not a window id");
  });

  it("words the time-out with the first 60 characters", () => {
    const long = "x".repeat(61) + "END";
    expect(execTimeoutMessage(10, long)).toBe("exec timed out after 10s: " + "x".repeat(60));
    expect(execTimeoutMessage(10, "short")).toBe("exec timed out after 10s: short");
  });
});

describe("listing parsers", () => {
  it("reads sessions, dropping bad entries", () => {
    const answer =
      "\n  main|||3|||1\nno separator\n|||2|||0\nbad|||x|||0\nwin|||2abc|||1 \nplvr-server-1|||1|||0\n\n";
    expect(parseSessions(answer)).toEqual([
      { name: "main", windows: 3, attached: true },
      { name: "win", windows: 2, attached: false },
      { name: "plvr-server-1", windows: 1, attached: false },
    ]);
    expect(parseSessions("")).toEqual([]);
  });

  it("reads windows; a non-numeric index is 0", () => {
    expect(parseWindows("0|||bash|||1\nx|||vim|||0\n2||||||0\n3")).toEqual([
      { index: 0, name: "bash", active: true },
      { index: 0, name: "vim", active: false },
      { index: 2, name: "", active: false },
    ]);
  });

  it("reads window ids from the end, so a name may hold the separator", () => {
    expect(parseWindows("0|||a|||b|||1|||@3\r\n4||||||0|||@10\n")).toEqual([
      { index: 0, name: "a|||b", active: true, id: "@3" },
      { index: 4, name: "", active: false, id: "@10" },
    ]);
  });

  it("reads client terminals", () => {
    expect(parseClientTtys("/dev/pts/1\r\n\n  /dev/pts/2  \n")).toEqual([
      "/dev/pts/1",
      "/dev/pts/2",
    ]);
  });
});

import { describe, expect, it } from "vitest";
import {
  attachLine,
  attachQuote,
  captureCommand,
  execTimeoutMessage,
  listSessionsCommand,
  listWindowsCommand,
  newWindowCommand,
  parseClientTtys,
  parseSessions,
  parseWindows,
  quoteWord,
  renameWindowCommand,
  selectWindowCommand,
  withPath,
} from "./index";

describe("remote command lines", () => {
  it("quotes outside text as one single-quoted word", () => {
    expect(quoteWord("plain")).toBe("'plain'");
    expect(quoteWord(`it's "$x" \`y\` \\z`)).toBe(`'it'\\''s "$x" \`y\` \\z'`);
    expect(quoteWord("")).toBe("''");
  });

  it("quotes the attach line's session as one double-quoted word", () => {
    expect(attachQuote(`a\\b"c$d\`e'f`)).toBe(`"a\\\\b\\"c\\$d\\\`e'f"`);
    expect(attachLine("plvr-server-1")).toBe(
      'TERM=xterm-256color tmux attach -t "plvr-server-1"\n',
    );
  });

  it("builds the listing and window lines", () => {
    expect(withPath("tmux ls")).toBe(
      'PATH="/opt/homebrew/bin:/usr/local/bin:/opt/local/bin:$PATH" tmux ls',
    );
    expect(listSessionsCommand()).toBe(
      "LANG=en_US.UTF-8 tmux list-sessions -F '#{session_name}|||#{session_windows}|||#{session_attached}' 2>/dev/null",
    );
    expect(listWindowsCommand("s")).toBe(
      "LANG=en_US.UTF-8 tmux list-windows -t 's' -F '#{window_index}|||#{window_name}|||#{window_active}' 2>/dev/null",
    );
    expect(selectWindowCommand("my s", 3)).toBe("tmux select-window -t 'my s:3'");
    expect(captureCommand("s", 2)).toBe("tmux capture-pane -p -e -t 's:2' 2>/dev/null");
    expect(newWindowCommand("s")).toBe("tmux new-window -a -t 's'");
    expect(newWindowCommand("s", "/home/o'neil")).toBe(
      "tmux new-window -a -t 's' -c '/home/o'\\''neil'",
    );
    expect(renameWindowCommand("s", 1, "x$(id)")).toBe(
      "LANG=en_US.UTF-8 tmux rename-window -t 's:1' 'x$(id)'",
    );
    expect(() => selectWindowCommand("s", 1.5)).toThrow("not an integer: 1.5");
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

  it("reads client terminals", () => {
    expect(parseClientTtys("/dev/pts/1\r\n\n  /dev/pts/2  \n")).toEqual([
      "/dev/pts/1",
      "/dev/pts/2",
    ]);
  });
});

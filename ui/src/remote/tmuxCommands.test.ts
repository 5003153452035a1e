import { describe, expect, it } from "vitest";
import {
  attachLine,
  badSessionName,
  captureCommand,
  EXEC_LINE_MAX,
  findSession,
  killSessionCommand,
  killWindowCommand,
  sendKeysCommands,
  utf8Pieces,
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
import { parseListing, parseListingAnswer } from "./tmuxCommands";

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
    const attach = attachLine(`x\\'; touch ~/PWNED #`, "exec tmux -u 'attach' -t \"$s\"");
    expect(attach).toMatch(/^echo [A-Za-z0-9+/=]+ \| base64 -d \| sh$/);
    const script = scriptOf(attach).split("\n");
    expect(script[0]).toBe(
      'PATH="/opt/homebrew/bin:/usr/local/bin:/opt/local/bin:$PATH"; export PATH; ' +
        "export TERM=xterm-256color",
    );
    expect(script.slice(1, -1).join("\n")).toBe(findSession(`x\\'; touch ~/PWNED #`));
    expect(script.at(-1)).toBe(`exec tmux -u 'attach' -t "$s" <&2`);
  });

  it("finds the session first, then targets its id and windows as id:window", () => {
    expect(listSessionsCommand()).toBe(
      "LANG=en_US.UTF-8 tmux -u list-sessions -F '#{session_name}|||#{session_windows}|||#{session_attached}|||#{session_id}|||#{pid}' 2>/dev/null",
    );
    const ref = { name: "my s", id: "$3", pid: "77" };
    const body = (command: string) => {
      const find = findSession(ref);
      expect(command.startsWith(find + "\n")).toBe(true);
      return command.slice(find.length + 1);
    };
    expect(body(listWindowsCommand(ref))).toBe(
      "LANG=en_US.UTF-8 tmux -u list-windows -t \"$s\" -F '#{window_index}|||#{window_name}|||#{window_active}|||#{window_id}' 2>/dev/null",
    );
    expect(body(selectWindowCommand(ref, 3))).toBe('tmux select-window -t "$s:3"');
    expect(body(selectWindowCommand(ref, "@12"))).toBe('tmux select-window -t "$s:@12"');
    expect(body(captureCommand(ref, "@2"))).toBe('tmux capture-pane -p -e -t "$s:@2" 2>/dev/null');
    expect(body(newWindowCommand(ref))).toBe("tmux new-window -a -P -F '#{window_id}' -t \"$s:\"");
    expect(body(newWindowCommand(ref, "/home/o'neil"))).toBe(
      "tmux new-window -a -P -F '#{window_id}' -t \"$s:\" -c '/home/o'\\''neil'",
    );
    expect(body(renameWindowCommand(ref, "@1", "-x$(id)"))).toBe(
      "LANG=en_US.UTF-8 tmux -u rename-window -t \"$s:@1\" -- '-x$(id)'",
    );
    expect(body(killWindowCommand(ref, "@1"))).toBe('tmux kill-window -t "$s:@1"');
    expect(body(killSessionCommand(ref))).toBe('tmux kill-session -t "$s"');
    expect(body(renameSessionCommand(ref, "-n")).split("\n")).toEqual([
      "LANG=en_US.UTF-8 tmux -u rename-session -t \"$s\" -- '-n' || exit 1",
      "LANG=en_US.UTF-8 tmux -u list-sessions -f \"#{==:#{session_id},$s}\" -F '#{session_name}'",
    ]);
    expect(() => selectWindowCommand("s", 1.5)).toThrow("not an integer: 1.5");
    expect(() => selectWindowCommand("s", "@1; id")).toThrow("not a window id");
    expect(badSessionName("$1")).toMatch(/cannot begin with "\$"/);
    expect(badSessionName("a$1")).toBeNull();
  });

  it("types text in pieces tmux takes, never inside a character", () => {
    const text = "é".repeat(5000) + "x\n"; // 10,002 bytes
    const [one, ...more] = sendKeysCommands("s", "@1", text);
    expect(more).toEqual([]);
    expect(
      one.data.map((d) =>
        new TextDecoder().decode(Uint8Array.from(atob(d), (c) => c.charCodeAt(0))),
      ),
    ).toEqual(["é".repeat(4096), "é".repeat(904) + "x\n"]);
    const big = sendKeysCommands("s", "@1", "y".repeat(200 * 1024));
    expect(big.length).toBe(4);
    for (const { command, data } of big) {
      expect(withPath(command, data).length).toBeLessThan(EXEC_LINE_MAX);
    }
    expect(utf8Pieces("a😀b", 4)).toEqual(["a", "😀", "b"]);
  });

  it("words the time-out with the first 60 characters", () => {
    const long = "x".repeat(61) + "END";
    expect(execTimeoutMessage(10, long)).toBe("exec timed out after 10s: " + "x".repeat(60));
    expect(execTimeoutMessage(10, "short")).toBe("exec timed out after 10s: short");
  });
});

describe("listing parsers", () => {
  it("reads session ids and pids from the end, so a name may hold the separator", () => {
    expect(parseSessions("a|||b|||2|||1|||$3|||77\n$0|||1|||0|||$1|||77\n")).toEqual([
      { name: "a|||b", windows: 2, attached: true, id: "$3", pid: "77" },
      { name: "$0", windows: 1, attached: false, id: "$1", pid: "77" },
    ]);
  });

  it("reads a whole listing by session id, each session with its id and server pid", () => {
    const sessions = "$0:a|||b|||1|||0|||$0|||77\n$4:$0|||2|||1|||$4|||77\n";
    const windows =
      "$4:1|||vim|||0|||@5\n$0:0|||zsh|||1|||@1\n$4:0|||sh|||1|||@2\n$9:0|||x|||0|||@9\n";
    const listing = [
      {
        session: { name: "a|||b", windows: 1, attached: false, id: "$0", pid: "77" },
        windows: [{ index: 0, name: "zsh", active: true, id: "@1" }],
      },
      {
        session: { name: "$0", windows: 2, attached: true, id: "$4", pid: "77" },
        windows: [
          { index: 1, name: "vim", active: false, id: "@5" },
          { index: 0, name: "sh", active: true, id: "@2" },
        ],
      },
    ];
    expect(parseListing(sessions, windows)).toEqual(listing);
    expect(parseListingAnswer(sessions + "--plvr-listing-windows--\n" + windows)).toEqual(listing);
    expect(() => parseListingAnswer(sessions)).toThrow();
  });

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

// An incremental reader of a text/event-stream body: feed it decoded text as it
// arrives, get back the complete events. Comment lines (": keep-alive") and
// fields other than event and data are skipped.

export interface ServerSentEvent {
  event: string;
  data: string;
}

export function sseReader(): (chunk: string) => ServerSentEvent[] {
  let buffer = "";
  let event = "";
  let data: string[] = [];
  // A chunk may end between "\r" and "\n"; the "\n" must not count as a second line end.
  let skipLeadingLf = false;

  function line(text: string, out: ServerSentEvent[]) {
    if (text === "") {
      if (data.length > 0) out.push({ event: event || "message", data: data.join("\n") });
      event = "";
      data = [];
      return;
    }
    if (text.startsWith(":")) return;
    const colon = text.indexOf(":");
    const field = colon < 0 ? text : text.slice(0, colon);
    let value = colon < 0 ? "" : text.slice(colon + 1);
    if (value.startsWith(" ")) value = value.slice(1);
    if (field === "event") event = value;
    else if (field === "data") data.push(value);
  }

  return (chunk) => {
    const out: ServerSentEvent[] = [];
    if (skipLeadingLf && chunk.startsWith("\n")) chunk = chunk.slice(1);
    skipLeadingLf = false;
    buffer += chunk;
    let start = 0;
    for (let i = 0; i < buffer.length; i++) {
      const c = buffer[i];
      if (c !== "\n" && c !== "\r") continue;
      line(buffer.slice(start, i), out);
      if (c === "\r") {
        if (i + 1 < buffer.length) {
          if (buffer[i + 1] === "\n") i++;
        } else {
          skipLeadingLf = true;
        }
      }
      start = i + 1;
    }
    buffer = buffer.slice(start);
    return out;
  };
}

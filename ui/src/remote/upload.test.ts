// How an upload whose chunk was cut off is worded: the removal after it tells
// a dropped connection from a command the server cut (the real drop is raced
// in sshClient.test.ts; here its two orders are fixed).
import { describe, expect, it } from "vitest";
import { UPLOAD_CONNECTION_LOST, uploadFile } from "./upload";

const CUT = "The server's answer ended early";

describe("upload errors", () => {
  it.each([
    ["the connection went with it", "Session not found: ssh-1", UPLOAD_CONNECTION_LOST],
    ["the connection stands", null, CUT],
  ])("a chunk's cut answer when %s", async (_, removal, error) => {
    const client = {
      async exec(command: string): Promise<string> {
        if (command.includes("FILE=")) return "FILE=/home/u/.cache/plvr-images/plvr-1.png\n";
        if (command.startsWith("rm -f")) {
          if (removal !== null) throw removal;
          return "";
        }
        throw CUT;
      },
    };
    await expect(uploadFile(client, "QUJD", "png", 1)).rejects.toBe(error);
  });
});

// Writes a file to the server through `exec`, for a program there (an agent
// reading a pasted image) that cannot open our local paths. The file goes into
// a folder only the user can enter, under the server's cache directory, and
// is made only by us: an existing file or a folder that is not ours (or is a
// link) fails the write.
import { quoteWord } from "./tmuxCommands";

interface Exec {
  exec(command: string): Promise<string>;
}

/**
 * Base64 characters sent per `exec`. A multiple of 4 (each chunk decodes on
 * its own); the line that carries it, encoded once more, stays well under the
 * 32768-byte packet payload every SSH implementation must accept.
 */
export const UPLOAD_CHUNK = 16 * 1024;

const FOLDER = '"${XDG_CACHE_HOME:-$HOME/.cache}/plvr-images"';

/** The script that makes the private folder and the new, empty file; prints its path. */
export function createFileScript(name: string): string {
  return [
    "umask 077",
    `d=${FOLDER}`,
    'mkdir -p "$d" || exit 1',
    '[ -d "$d" ] && [ ! -L "$d" ] && [ -O "$d" ] || { echo "not a private folder: $d"; exit 1; }',
    'chmod 700 "$d" || exit 1',
    `f="$d"/${quoteWord(name)}`,
    'set -C; : > "$f" || exit 1',
    'printf "FILE=%s\\n" "$f"',
  ].join("\n");
}

export function appendScript(path: string, chunk: string): string {
  if (!/^[A-Za-z0-9+/=]*$/.test(chunk)) throw "not base64";
  return `printf %s '${chunk}' | base64 -d >> ${quoteWord(path)} && echo OK`;
}

/** Bytes encoded by a standard base64 text (with its padding). */
export function decodedLength(base64: string): number {
  const pad = base64.endsWith("==") ? 2 : base64.endsWith("=") ? 1 : 0;
  return (base64.length / 4) * 3 - pad;
}

/**
 * Writes the bytes of `base64` to a new file "plvr-{ms}.{extension}" on the
 * server; answers its absolute path there. A partly written file is removed.
 */
export async function uploadFile(
  client: Exec,
  base64: string,
  extension: string,
  now: number = Date.now(),
): Promise<string> {
  const data = base64.replace(/\s+/g, "");
  if (data.length % 4 !== 0 || !/^[A-Za-z0-9+/]*={0,2}$/.test(data)) throw "not base64";
  const ext = extension.replace(/[^A-Za-z0-9+_-]/g, "") || "png";
  const answer = await client.exec(createFileScript(`plvr-${now}.${ext}`));
  const path = /^FILE=(\/.*)$/m.exec(answer)?.[1];
  if (!path) throw "Upload failed: " + answer.trim().slice(0, 200);
  try {
    for (let at = 0; at < data.length; at += UPLOAD_CHUNK) {
      const out = await client.exec(appendScript(path, data.slice(at, at + UPLOAD_CHUNK)));
      if (!/^OK$/m.test(out)) throw "Upload failed: " + out.trim().slice(0, 200);
    }
    const size = parseInt(await client.exec(`wc -c < ${quoteWord(path)}`), 10);
    if (size !== decodedLength(data))
      throw `Upload failed: ${size} of ${decodedLength(data)} bytes`;
  } catch (err) {
    await client.exec(`rm -f -- ${quoteWord(path)}`).catch(() => {});
    throw err;
  }
  return path;
}

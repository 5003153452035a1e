// Writes a file to the server through `exec`, for a program there (an agent
// reading a pasted image) that cannot open our local paths. The file goes into
// a folder only the user can enter, under the server's cache directory, and
// is made only by us: an existing file or a folder that is not ours (or is a
// link) fails the write.
//
// The bytes go as base64 chunks, several `exec`s at once, each writing its
// part of a ".part" file at its own offset; the whole file gets its name only
// once every byte is there. A ".part" file left behind (the page went away,
// the connection dropped) is removed on the server by a watcher that the
// first step starts: it ends once the file is gone or has not grown for a
// while.
import { quoteWord } from "./tmuxCommands";

interface Exec {
  /** Runs a script; `data` (a base64 word) reaches it as "$1". */
  exec(command: string, data?: string): Promise<string>;
}

/**
 * Base64 characters sent per `exec`, a multiple of 4 (each chunk decodes on
 * its own). The chunk rides on the line as the script's one argument, not
 * encoded again: sshd hands the line to the login shell as its `-c`
 * argument, which hands the chunk to sh as one, and Linux allows 128 KiB an
 * argument; the rest of the line (the script, its paths) fits in what is left.
 * OpenSSH accepts packets of 256 KiB.
 */
export const UPLOAD_CHUNK = 120 * 1024;

/**
 * `exec`s in flight at once. sshd allows 10 sessions per connection
 * (MaxSessions): the tab's shell, the busy poll, discovery and an attach
 * need theirs too.
 */
export const UPLOADS_IN_FLIGHT = 3;

/** Seconds without growth after which the server removes a ".part" file. */
export const PART_IDLE_LIMIT = 30;

const FOLDER = '"${XDG_CACHE_HOME:-$HOME/.cache}/plvr-images"';

/**
 * The script that makes the private folder and the new, empty ".part" file,
 * starts its watcher and prints the final file's path.
 */
export function createFileScript(name: string, idleLimit = PART_IDLE_LIMIT): string {
  return [
    "umask 077",
    `d=${FOLDER}`,
    'mkdir -p "$d" || exit 1',
    '[ -d "$d" ] && [ ! -L "$d" ] && [ -O "$d" ] || { echo "not a private folder: $d"; exit 1; }',
    'chmod 700 "$d" || exit 1',
    `f="$d"/${quoteWord(name)}`,
    'p="$f.part"',
    '[ ! -e "$f" ] || { echo "exists: $f"; exit 1; }',
    'set -C; : > "$p" || exit 1',
    // The watcher holds none of the command's streams, so the answer comes now.
    "(",
    "  last=; idle=0",
    '  while [ -f "$p" ]; do',
    "    sleep 2",
    '    size=$(wc -c < "$p") || exit 0',
    '    if [ "$size" = "$last" ]; then idle=$((idle + 2)); else idle=0; last=$size; fi',
    `    if [ "$idle" -ge ${Math.max(2, Math.round(idleLimit))} ]; then rm -f -- "$p"; exit 0; fi`,
    "  done",
    ") </dev/null >/dev/null 2>&1 &",
    'printf "FILE=%s\\n" "$f"',
  ].join("\n");
}

/**
 * Writes one decoded chunk, given as "$1", at its offset (`index` blocks of
 * the chunk's size). When the write fails, what dd said (a full disk, say)
 * is the answer, without its counts.
 */
export function writeChunkScript(part: string, index: number): string {
  const block = (UPLOAD_CHUNK / 4) * 3;
  return [
    `[ -f ${quoteWord(part)} ] || { echo "the partial file is gone: "${quoteWord(part)}; exit 1; }`,
    `e=$(printf %s "$1" | base64 -d | dd of=${quoteWord(part)} bs=${block} seek=${index} conv=notrunc 2>&1 >/dev/null) && echo OK && exit 0`,
    `printf '%s\n' "$e" | grep -v -e 'records in' -e 'records out' -e 'bytes' | tail -n 2`,
    "exit 1",
  ].join("\n");
}

/** Gives the finished ".part" file its name, when it holds exactly `size` bytes. */
export function finishScript(path: string, size: number): string {
  const p = quoteWord(path + ".part");
  return [
    `n=$(wc -c < ${p}) || exit 1`,
    `[ "$n" -eq ${size} ] || { echo "$n of ${size} bytes"; exit 1; }`,
    `ln -- ${p} ${quoteWord(path)} && rm -f -- ${p} && echo OK`,
  ].join("\n");
}

/** Bytes encoded by a standard base64 text (with its padding). */
export function decodedLength(base64: string): number {
  const pad = base64.endsWith("==") ? 2 : base64.endsWith("=") ? 1 : 0;
  return (base64.length / 4) * 3 - pad;
}

export interface UploadOptions {
  /** Called as chunks arrive: bytes written so far and in all. */
  onProgress?: (written: number, total: number) => void;
  /** Stops the upload; the partial file is removed. */
  signal?: AbortSignal;
  /** Seconds without growth after which the server removes the partial file. */
  partIdleLimit?: number;
}

const UPLOAD_CANCELLED = "Upload cancelled";

/** The error of an upload whose connection ended under it. */
export const UPLOAD_CONNECTION_LOST = "Upload failed: the connection to the server was lost";

/** A command that failed because the connection is gone, not because of the file. */
const isConnectionGone = (err: unknown) =>
  /^(Session not found|Not connected)|the connection has ended|disconnected/i.test(String(err));

/** The server had no session left for one more command: worth another try. */
const isBusy = (err: unknown) => /open exec channel/i.test(String(err));

async function writeChunk(client: Exec, script: string, chunk: string): Promise<void> {
  for (let attempt = 0; ; attempt++) {
    let out: string;
    try {
      out = await client.exec(script, chunk);
    } catch (err) {
      if (attempt >= 4 || !isBusy(err)) throw err;
      await new Promise((r) => setTimeout(r, 100 * (attempt + 1)));
      continue;
    }
    if (!/^OK$/m.test(out)) throw "Upload failed: " + (out.trim().slice(-300) || "write failed");
    return;
  }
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
  options: UploadOptions = {},
): Promise<string> {
  const data = base64.replace(/\s+/g, "");
  if (data.length % 4 !== 0 || !/^[A-Za-z0-9+/]*={0,2}$/.test(data)) throw "not base64";
  const ext = extension.replace(/[^A-Za-z0-9+_-]/g, "") || "png";
  const total = decodedLength(data);
  const { signal, onProgress } = options;
  if (signal?.aborted) throw UPLOAD_CANCELLED;
  const answer = await client
    .exec(createFileScript(`plvr-${now}.${ext}`, options.partIdleLimit))
    .catch((err: unknown) => {
      throw isConnectionGone(err) ? UPLOAD_CONNECTION_LOST : err;
    });
  const path = /^FILE=(\/.*)$/m.exec(answer)?.[1];
  if (!path) throw "Upload failed: " + answer.trim().slice(0, 200);
  const part = path + ".part";
  const chunks = Math.ceil(data.length / UPLOAD_CHUNK);
  let next = 0;
  let written = 0;
  let failure: unknown = null;
  const worker = async () => {
    while (failure === null && next < chunks) {
      if (signal?.aborted) {
        failure = UPLOAD_CANCELLED;
        return;
      }
      const index = next++;
      const chunk = data.slice(index * UPLOAD_CHUNK, (index + 1) * UPLOAD_CHUNK);
      try {
        await writeChunk(client, writeChunkScript(part, index), chunk);
      } catch (err) {
        failure ??= err;
        return;
      }
      written += decodedLength(chunk);
      onProgress?.(written, total);
    }
  };
  try {
    await Promise.all(Array.from({ length: Math.min(UPLOADS_IN_FLIGHT, chunks) }, worker));
    if (failure === null && signal?.aborted) failure = UPLOAD_CANCELLED;
    if (failure !== null) throw failure;
    const out = await client.exec(finishScript(path, total));
    if (!/^OK$/m.test(out)) throw "Upload failed: " + out.trim().slice(0, 200);
  } catch (err) {
    // A command cut off as the connection dropped fails with its cut answer;
    // the removal after it tells whether the connection is still there.
    let gone = isConnectionGone(err);
    await client.exec(`rm -f -- ${quoteWord(part)}`).catch((e: unknown) => {
      gone ||= isConnectionGone(e);
    });
    throw gone ? UPLOAD_CONNECTION_LOST : err;
  }
  return path;
}

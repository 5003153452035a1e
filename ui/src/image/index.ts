// The interface's typed client of the host's file commands: a pasted image
// saved to a temporary file, and a dropped file read as base64. Every call
// goes through `platform`; no other module names these commands. Failures
// reject with the native command's error text.
import { platform } from "../platform";

export const hostFiles = {
  /** Saves base64 image data with the given extension; the new file's path. */
  saveTempImage: (data: string, extension: string) =>
    platform.invoke<string>("save_temp_image", { data, extension }),
  /** The file at `path`, as base64. */
  readFileBase64: (path: string) => platform.invoke<string>("read_file_base64", { path }),
};

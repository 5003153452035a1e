#pragma once
// The two file commands: a pasted or dropped image saved as a temporary file,
// and a dropped file read back as base64.
#include <string>

#include "common/result.h"
#include "framework/host.h"

namespace plovrin::image {

// save_temp_image: decodes `data` into a new file "plvr-{ms}.{extension}" in the
// user's cache directory (the temporary directory when there is none) and
// answers its path. The extension is 0 to 16 ASCII letters and digits.
Result<std::string> save_temp_image(Host& host, std::string data, std::string extension);

// read_file_base64: the contents of a file that the user dropped onto the
// window in this run, as base64. Larger files than kMaxReadBytes are refused.
Result<std::string> read_file_base64(Host& host, std::string path);

inline constexpr size_t kMaxReadBytes = size_t{64} << 20;

}  // namespace plovrin::image

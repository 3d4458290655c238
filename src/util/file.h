// Whole-file reads with the reason of a failure kept, so callers can tell a missing file from one
// they may not read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "util/fd.h"
#include "util/result.h"

namespace tw {

// The file's bytes; the error carries the errno code (see sysError) and Russian words.
Result<std::string> readFile(const std::string& path);
// The rest of an open file, read straight into the text: sized by the hint (the file's size from
// its stat) and grown only when the file turns out longer, so its bytes are copied once. The
// error names the path.
Result<std::string> readToEnd(int fd, size_t sizeHint, const std::string& path);
// The file's bytes, or nullopt for any failure.
std::optional<std::string> tryReadFile(const std::string& path);
// True for the error of a file or folder that does not exist.
bool isNotFound(const Error& e);

}  // namespace tw

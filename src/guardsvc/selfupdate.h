// The file work of the service's self-update: reading the replacement the client names, and
// putting the verified bytes in place of the service executable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tw::guardsvc {

inline constexpr uint64_t kMinUpdateSize = 1048576;    // 1 MiB
inline constexpr uint64_t kMaxUpdateSize = 100663296;  // 96 MiB
inline constexpr const char* kUpdateRejectedCode = "guardsvc.update-rejected";

// The replacement's bytes. The path is opened without following a link at its end and without
// waiting on a FIFO, and every check is made on the opened file: a regular file with an execute
// bit whose size is within the limits, read to at most one byte past the largest size. So a link
// or a FIFO swapped in after a look at the path cannot make the service read another file or
// hang. "файл обновления службы не принят" (kUpdateRejectedCode) otherwise.
Result<std::string> ReadUpdateFile(const std::string& path);

// Writes the bytes to image + ".new" (0755), moves image to image + ".old" (replacing an older
// one) and ".new" to image. When the last move fails the previous file is moved back.
Status SwapExecutable(const std::string& image, std::string_view bytes);

}  // namespace tw::guardsvc

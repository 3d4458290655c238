// gzip streams through zlib.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace tw::gzip {

std::string compress(std::string_view data, int level = 9);
// Refuses input that is not gzip, is cut short, or would grow past maxSize bytes.
Result<std::string> decompress(std::string_view data, size_t maxSize = size_t(1) << 31);

}  // namespace tw::gzip

// Downloads of signed files: the executable of an offered build and any other file of a
// version on the mirrors. A file reaches its final name only after its signature verified; until
// then it is "<name>.part", and a failed attempt leaves none behind. Every address but the last
// is watched: one that stalls or crawls is left for the next.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "update/discovery.h"
#include "update/feed.h"
#include "util/context.h"
#include "util/http.h"
#include "util/result.h"

namespace tw::update {

// (bytes done, bytes total; 0 when unknown), on the downloading task, at most about every
// 150 ms and once at the end.
using Progress = std::function<void(int64_t done, int64_t total)>;
// Checks a downloaded file against its signature text; the file is kept only when it passes.
using FileCheck = std::function<Status(const std::string& path, const std::string& signature)>;

// The file name of a downloaded executable of the version.
std::string DownloadName(const std::string& version);

// Brings the offered executable into the folder, trying its addresses in order, and returns
// the path of the verified file; its signature is kept beside it as "<file>.sig".
Result<std::string> Download(const Context& ctx, const http::Client& client, const Feed& feed,
                             const Info& info, const std::string& folder,
                             const Progress& progress = {});

// Fetches "v<version>/<name>" from the first mirror that has it and its ".sig", keeps it at
// dest only when check passes, and writes the signature text to "<dest>.sig". There is no
// default check: an empty one is refused.
Status FetchVersionFile(const Context& ctx, const http::Client& client, const Feed& feed,
                        const std::string& version, const std::string& name,
                        const std::string& dest, const FileCheck& check);

// One attempt of a download into dest (truncated first), watched when watch is set. Above 0,
// expectedSize must be met exactly.
Status fetchTo(const Context& ctx, const http::Client& client, const Feed& feed,
               const std::string& url, const std::string& dest, int64_t expectedSize,
               const Progress& progress, bool watch);

// The stall watchdog's verdict at one of its ticks: nothing for more than 6 s (4 s before the
// first byte), or a mean rate below 256 KiB/s after 6 s.
bool tooSlow(Clock::duration sinceStart, Clock::duration sinceChange, int64_t count);

}  // namespace tw::update

// The service's self-update: the flag that it is under way, the work in progress that keeps it
// waiting, reading the replacement the client names, and putting the verified bytes in place of
// the service executable.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "guardsvc/protocol.h"
#include "guardsvc/servicelog.h"
#include "update/feed.h"
#include "util/clock.h"
#include "util/result.h"
#include "util/tasks.h"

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

inline constexpr Clock::duration kExitDelay = std::chrono::milliseconds(400);

struct SelfUpdateOptions {
  std::string version;    // the running service's
  update::Feed feed;      // the channel and key of the self-update
  std::string imagePath;  // the service executable a self-update replaces
  ServiceLog* log = nullptr;
  std::function<void(int code)> exit;  // ends the process after a self-update; _exit if empty
};

class SelfUpdate {
 public:
  SelfUpdate(SelfUpdateOptions options, TaskGroup& tasks) : o_(std::move(options)), tasks_(tasks) {}
  SelfUpdate(const SelfUpdate&) = delete;
  SelfUpdate& operator=(const SelfUpdate&) = delete;

  // Work that arms, starts or leases something: while one is in progress the update is refused
  // as busy, and while the update is under way no work may begin.
  class Work {
   public:
    Work(Work&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Work& operator=(Work&&) = delete;
    ~Work();

   private:
    friend class SelfUpdate;
    explicit Work(SelfUpdate* s) : s_(s) {}
    SelfUpdate* s_;
  };
  // The refusal's text while the update is under way.
  Result<Work> begin(const char* refusal);

  // Replaces the executable with the verified file and ends the process shortly after; refused
  // as busy while work is in progress or while `holds` says the service holds something (asked
  // under this owner's lock).
  Status run(const Request& req, const std::function<bool()>& holds);

 private:
  Status refuse(Error e);

  const SelfUpdateOptions o_;
  TaskGroup& tasks_;
  std::mutex mu_;
  bool updating_ = false;
  int working_ = 0;
};

}  // namespace tw::guardsvc

// The service log "guard.log" beside the service executable, with one older generation
// "guard.log.1".
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace tw::guardsvc {

inline constexpr uint64_t kLogRotateAbove = 524288;  // a larger file goes to "guard.log.1"

class ServiceLog {
 public:
  // folder: where "guard.log" lives, fixed for the service's run.
  explicit ServiceLog(std::string folder);

  const std::string& folder() const { return folder_; }
  std::string path() const { return folder_ + "/guard.log"; }

  // Appends "YYYY-MM-DD HH:MM:SS.mmm message" in local time as one line, after moving a file
  // grown past the limit to the older generation. A line that cannot be written is dropped.
  void write(std::string_view message);
  template <class... Args>
  void print(fmt::format_string<Args...> format, Args&&... args) {
    write(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  const std::string folder_;
  std::mutex mu_;  // innermost: nothing else is taken while it is held
};

}  // namespace tw::guardsvc

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "engine/log.h"
#include "util/fd.h"

namespace tw::engine {

namespace {

void rotateIfLarge(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || st.st_size <= Log::kRotateAbove) return;
  std::string old = path + ".1";
  unlink(old.c_str());
  rename(path.c_str(), old.c_str());
}

class AppendFile final : public LogFile {
 public:
  AppendFile(UniqueFd fd, int64_t size) : fd_(std::move(fd)), size_(size) {}
  int64_t size() const override { return size_; }
  int64_t append(std::string_view bytes) override {
    return write(fd_.get(), bytes.data(), bytes.size());
  }

 private:
  UniqueFd fd_;
  int64_t size_;
};

}  // namespace

std::unique_ptr<LogFile> OpenLogFile(const std::string& path) {
  rotateIfLarge(path);
  // A link in the file's place is not followed: it could make the log write into a file the
  // program must not touch (for root, anywhere).
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return nullptr;
  // The log quotes servers, addresses and errors: the user's own, as every record is. A log an
  // earlier build made readable to others is closed up too.
  (void)fchmod(fd.get(), 0600);
  struct stat st;
  int64_t size = fstat(fd.get(), &st) == 0 ? st.st_size : 0;
  return std::make_unique<AppendFile>(std::move(fd), size);
}

}  // namespace tw::engine

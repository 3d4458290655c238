#include "util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/syserr.h"
#include "util/texts.h"

namespace tw {

Result<std::string> readFile(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return sysError(util::texts::cannotOpen(path), errno);
  std::string out;
  char buf[64 * 1024];
  while (true) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      return sysError(util::texts::cannotRead(path), err);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::optional<std::string> tryReadFile(const std::string& path) {
  auto r = readFile(path);
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

bool isNotFound(const Error& e) {
  return e.is("errno." + std::to_string(ENOENT));
}

}  // namespace tw

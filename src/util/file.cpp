#include "util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/syserr.h"
#include "util/texts.h"

namespace tw {

namespace {
constexpr size_t kFirstRead = 4096;
}  // namespace

Result<std::string> readToEnd(int fd, size_t sizeHint, const std::string& path) {
  // One byte past the hint, so that the end shows without growing; at least a page, so that a
  // file whose stat tells nothing (the kernel's own) comes in one read.
  std::string out(std::max(sizeHint + 1, kFirstRead), '\0');
  size_t have = 0;
  for (;;) {
    if (have == out.size()) out.resize(out.size() * 2);
    ssize_t n = read(fd, out.data() + have, out.size() - have);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError(util::texts::cannotRead(path), errno);
    }
    have += static_cast<size_t>(n);
  }
  out.resize(have);
  // A text far shorter than its block (a small file, or one whose stat said nothing) does not
  // keep the block while the caller keeps the text.
  if (have < out.capacity() / 2) out.shrink_to_fit();
  return out;
}

Result<std::string> readFile(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return sysError(util::texts::cannotOpen(path), errno);
  struct stat st {};
  const size_t size = fstat(fd.get(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  return readToEnd(fd.get(), size, path);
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

/*
 * Creates the uniquely named temporary file for a rules test and deletes it when the owning object
 * goes.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "engine/routecheck.h"
#include "util/fd.h"

namespace tw::engine {

std::optional<RulesFile> RulesFile::create(std::string_view content, std::string_view stem) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string path = (dir / (std::string(stem) + "-XXXXXX.json")).string();
  // The 5 is the length of ".json", which stays behind the six replaced letters; the final name is
  // written into path itself.
  UniqueFd fd(mkostemps(path.data(), 5, O_CLOEXEC));
  if (!fd) return std::nullopt;
  RulesFile file(path);  // removed from here on, whatever happens
  for (size_t done = 0; done < content.size();) {
    ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += size_t(n);
  }
  return file;
}

RulesFile::~RulesFile() {
  // An empty path marks a moved-from object, whose file now belongs to another.
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace tw::engine

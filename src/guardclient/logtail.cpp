/*
 * Locates the service's log and cuts its end at a line start.
 */
#include "guardclient/logtail.h"

#include "util/file.h"

namespace tw::guardclient {

std::string ServiceLogPath(const brand::Passport& edition) {
  return edition.GuardDir + "/guard.log";
}

std::string LogTail(const std::string& path, size_t n) {
  std::string all = tryReadFile(path).value_or("");
  if (all.size() <= n) return all;
  std::string tail = all.substr(all.size() - n);
  // With n = 5, "ab\ncd\nef\n" is cut to "d\nef\n" and gives "ef\n".
  const size_t lf = tail.find('\n');
  return lf == std::string::npos ? tail : tail.substr(lf + 1);
}

}  // namespace tw::guardclient

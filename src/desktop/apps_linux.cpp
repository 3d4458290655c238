// The process list from /proc.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "desktop/apps.h"
#include "desktop/texts.h"
#include "util/file.h"
#include "util/procfs.h"
#include "util/syserr.h"
#include "util/text.h"

namespace tw::desktop {

namespace {

// The parent's id from /proc/<pid>/stat: the fourth field, after the name in parentheses (which
// may itself hold spaces and parentheses, so the last ")" ends it).
int parentOf(const std::string& base) {
  std::string stat = tryReadFile(base + "/stat").value_or("");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  char state = 0;
  int ppid = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return 0;
  return ppid;
}

}  // namespace

Result<std::vector<ProcessImage>> listProcesses() {
  UniqueDir dir(opendir("/proc"));
  if (!dir) return sysError(texts::kProcessList, errno);
  std::vector<ProcessImage> out;
  while (dirent* d = readdir(dir.get())) {
    const char* name = d->d_name;
    if (!*name || std::strspn(name, "0123456789") != std::strlen(name)) continue;
    std::string base = std::string("/proc/") + name;
    char buf[PATH_MAX];
    ssize_t n = readlink((base + "/exe").c_str(), buf, sizeof buf - 1);
    if (n <= 0) continue;  // a kernel thread, or a process of someone else
    std::string path(buf, static_cast<size_t>(n));
    // A program whose file was replaced while it runs (an upgrade) keeps its name.
    if (endsWith(path, " (deleted)")) path.resize(path.size() - 10);
    struct stat st {};
    if (stat(base.c_str(), &st) != 0) continue;
    out.push_back({std::atoi(name), st.st_uid, std::move(path), parentOf(base)});
  }
  return out;
}

std::vector<RunningApp> AppList::RunningApps() {
  auto processes = listProcesses();
  if (!processes) return {};
  std::vector<RunningApp> apps;
  std::shared_ptr<const EntryIndex> index;  // read once, and only when something is new
  for (const auto& path : pickExecutables(*processes, geteuid(), getpid())) {
    apps.push_back(describeWith(path, index));
  }
  sortApps(apps);
  return apps;
}

}  // namespace tw::desktop

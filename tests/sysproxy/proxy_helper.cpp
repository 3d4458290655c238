// A stand-in for the program around the system proxy: it offers its arguments to the restore
// modes first, as the program's entry does, so the watcher and the next-logon entry that it
// arms run this same file. "apply HTTP SOCKS" points the proxy at the ports with the real
// safety nets, prints "applied <pid>" and waits to be killed; "read" prints the settings.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "appdir/appdir.h"
#include "ojson/ojson.h"
#include "sysproxy/restore.h"
#include "sysproxy/sysproxy.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (tw::sysproxy::RunProxyHelper(args)) return 0;
  auto settings = tw::sysproxy::SystemSettings();
  if (args.size() == 1 && args[0] == "read") {
    auto s = settings->read();
    std::printf("%s\n", s ? tw::ojson::Encode(ToJson(*s))->c_str() : s.error().text().c_str());
    return s ? 0 : 1;
  }
  if (args.size() != 3 || args[0] != "apply") return 2;
  tw::sysproxy::Restorer restorer(*settings, tw::appdir::Dir(), tw::sysproxy::Nets::System(),
                                  [](const std::string& l) { std::printf("%s\n", l.c_str()); });
  auto st = restorer.applyProxy(std::atoi(args[1].c_str()), std::atoi(args[2].c_str()));
  if (!st) {
    std::printf("%s\n", st.error().text().c_str());
    return 1;
  }
  std::printf("applied %d\n", static_cast<int>(getpid()));
  std::fflush(stdout);
  while (true) pause();
}

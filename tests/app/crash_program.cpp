// Installs the crash guard over the file named by its first argument, then fails as the second
// says: "throw", "segv", "abort", or "exit" for a normal end.
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "app/crash.h"

namespace {
[[gnu::noinline]] void fail(const std::string& how) {
  if (how == "throw") throw std::runtime_error("сломалось: vless://secret@host:443\nвторая строка");
  if (how == "segv") std::raise(SIGSEGV);
  if (how == "abort") std::abort();
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  tw::app::InstallCrashGuard(argv[1], "1.2.3");
  fail(argv[2]);
  return 0;
}

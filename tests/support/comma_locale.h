// A number format that writes "0,5", as the desktop program's Russian locale does, switched on
// for the whole process while the object lives. The locale is built once per test process from
// a one-category source, so no installed Russian locale is needed.
#pragma once

#include <clocale>
#include <cstdlib>
#include <string>

#include "support/support.h"

namespace tw::testsupport {

class CommaLocale {
 public:
  CommaLocale() {
    const std::string& dir = folder();
    ScopedEnv path("LOCPATH", dir);
    const char* now = std::setlocale(LC_NUMERIC, nullptr);
    old_ = now ? now : "C";
    active_ = !dir.empty() && std::setlocale(LC_NUMERIC, "comma.UTF-8") != nullptr &&
              std::localeconv()->decimal_point == std::string(",");
  }
  ~CommaLocale() { std::setlocale(LC_NUMERIC, old_.c_str()); }
  CommaLocale(const CommaLocale&) = delete;
  CommaLocale& operator=(const CommaLocale&) = delete;

  // Whether the process now writes a decimal comma.
  bool active() const { return active_; }

 private:
  static const std::string& folder() {
    static const TempDir dir;
    static const std::string made = [] {
      dir.write("comma.src",
                "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \" \"\ngrouping 3\n"
                "END LC_NUMERIC\n");
      // localedef warns about the categories the source leaves out and says so in its status;
      // the folder it writes is what counts.
      OutputOf({"/usr/bin/localedef", "-c", "-i", dir.file("comma.src"), "-f", "UTF-8",
                dir.file("comma.UTF-8")});
      return dir.exists("comma.UTF-8/LC_NUMERIC") ? dir.path() : std::string();
    }();
    return made;
  }

  std::string old_;
  bool active_ = false;
};

}  // namespace tw::testsupport

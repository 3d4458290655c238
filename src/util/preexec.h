// Getting a forked child ready to run another program. Everything is worked out in the parent
// before the fork; what runs in the child between fork and exec is async-signal-safe: it neither
// allocates nor takes a lock, since another thread of the parent may have held one at the fork.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tw {

using EnvVars = std::vector<std::pair<std::string, std::string>>;

// The environment a child gets, as "NAME=value" texts: this program's own with the variables set
// over it (each replacing an inherited one of its name), or, without inherit, the variables alone.
std::vector<std::string> EnvironmentWith(const EnvVars& vars, bool inherit = true);
// The null-ended pointers exec takes, into texts that must outlive them.
std::vector<char*> PointersOf(std::vector<std::string>& texts);

class PreExec {
 public:
  // Reads the descriptor limit; call before the fork.
  PreExec();
  // As on a kernel without close_range (or one that refuses it), so that tests can run the way
  // that marks descriptors one by one.
  static PreExec withoutCloseRange();

  // In the child: puts in, out and err on descriptors 0, 1 and 2, marks every descriptor from 3
  // up close-on-exec, so that only the standard three reach the program whatever this program
  // (or a library in it) left inheritable, and gives the program an empty signal mask and every
  // signal its default handling. Descriptors the child still needs until the exec (a pipe that
  // reports an exec failure) stay usable until then. 0, or the errno of a failed dup2.
  int run(int in, int out, int err) const noexcept;

 private:
  int fdLimit_;
  bool closeRange_ = true;
};

}  // namespace tw

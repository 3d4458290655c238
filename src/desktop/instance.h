// One running instance per edition and user. The first instance holds a write lock of its open
// file description (F_OFD_SETLK) on "<id>.lock" in $XDG_RUNTIME_DIR and listens on the Unix
// socket "<id>.sock" beside it; a second launch finds the lock taken, hands its arguments to the
// first instance over the socket and ends. Both sides check that the peer runs as the same user.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tw::desktop {

// The folder of the lock file and the socket: $XDG_RUNTIME_DIR, else a private folder of the
// user in the temporary folder (made 0700 and checked to be the user's own).
Result<std::string> instanceDir();

// True when another process holds the single-instance lock of the id; false when none does and
// on any failure. It only asks, so an instance claiming the lock at the same moment gets it.
bool InstanceRunning(std::string_view instanceId);

// The first instance's side: it holds the lock and receives the arguments of later launches.
class InstanceServer {
 public:
  // Called with the arguments of each later launch, on a thread of the server, one launch at a
  // time. Launches are served side by side, each within a size and a time limit, so a client
  // that connects and says nothing holds up no one else.
  using OnLaunch = std::function<void(std::vector<std::string> args)>;

  // Takes the lock and starts listening. nullptr (no error) when another instance holds the
  // lock; an error when the lock or the socket cannot be set up.
  static Result<std::unique_ptr<InstanceServer>> claim(std::string_view instanceId,
                                                       OnLaunch onLaunch);
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  struct Impl;

 private:
  explicit InstanceServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The later launch's side: hands the arguments to the running instance and waits until it has
// taken them (a few seconds at most; past that the error carries kDeadlineCode).
Status ForwardToInstance(std::string_view instanceId, const std::vector<std::string>& args);

// The wire form: every argument followed by a NUL byte. Arguments are cut at a NUL of their own.
std::string encodeArgs(const std::vector<std::string>& args);
std::vector<std::string> decodeArgs(std::string_view wire);

}  // namespace tw::desktop

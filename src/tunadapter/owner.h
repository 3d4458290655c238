// Which program opened a connection that enters the interface from this machine. v2ray cannot
// match rules by program, so the adapter does it: connections of the programs the configuration
// names go to an inbound of their own, and the launcher turns the rules by program into rules by
// that inbound.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tunadapter/packet.h"
#include "util/fd.h"

namespace tw::tunadapter {

// Whether the executable matches one of the matchers: an absolute path names that file, a text
// ending in "/" a folder and everything under it, any other text a file name.
bool MatchesProgram(const std::vector<std::string>& matchers, std::string_view exe);

class Owners {
 public:
  explicit Owners(std::vector<std::string> matchers);
  Owners(const Owners&) = delete;
  Owners& operator=(const Owners&) = delete;

  // Whether the socket of this machine at local, talking to remote over TCP or UDP (kProtoTcp,
  // kProtoUdp), belongs to a process of a matching program. A socket of no process here (a
  // machine behind this one) belongs to none.
  bool owns(uint8_t protocol, const Endpoint& local, const Endpoint& remote);

 private:
  // The socket's inode; 0 when the kernel knows no such socket.
  uint64_t inodeOf(uint8_t protocol, const Endpoint& local, const Endpoint& remote);
  // The processes of matching programs, looked for anew when a process was made since the last
  // look. A process that turns into a matching program without a new process id (one that
  // execs it itself) is found at the next look; until then its connections go through the
  // tunnel, never past it.
  const std::vector<pid_t>& programs();

  std::vector<std::string> matchers_;
  UniqueFd diag_;
  std::vector<pid_t> programs_;
  bool looked_ = false;
  std::string lastPid_;
};

}  // namespace tw::tunadapter

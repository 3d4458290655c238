// Other local users for the tests of what one user can do to another: a child process that has
// become one (AsUser of support.h) without a home folder, and ids no account has.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace tw::testsupport {

// AsUser for a user without a home folder (no HOME, XDG_* or TARNWICK_DATA_DIR) whose temporary
// folder is tmp: such a user's data folder sits in the temporary folder others share.
std::string AsHomelessUser(uid_t uid, const std::string& tmp,
                           const std::function<std::string()>& fn);
// A user id that no account has, from start upward.
uid_t UnusedUid(uid_t start);

}  // namespace tw::testsupport

// What the swap needs of the operating system, apart from the portable steps.
#pragma once

#include <string>

#include "util/fd.h"
#include "util/result.h"

namespace tw::update::os {

// The running program's own image, opened for reading whatever became of its name, with a
// shared lock that tells Cleanup the file is still in use.
Result<UniqueFd> openOwnImage();
// Copies everything readable from the descriptor (from its start) to a new file at to, mode
// 0755, flushed to disk; a failed copy leaves nothing at to.
Status copyFrom(int fd, const std::string& from, const std::string& to);

enum class Removal { Gone, Busy, Failed };
// Deletes the file unless a running supervisor holds its lock; a missing file counts as gone.
Removal removeUnlessLocked(const std::string& path);

// A second name for the file: the previous build stays reachable while the new one takes the
// executable's name, so the name never points at nothing.
Status keepAs(const std::string& path, const std::string& alias);

// Processes that this one starts detached stay its children, so their exit status can be read.
void adoptDetachedChildren();
// The exit status of an ended child of this process in words; "unknown" when it is not one.
std::string reapStatus(int pid);

}  // namespace tw::update::os

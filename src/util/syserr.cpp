/*
 * Turns errno values into short readable reasons and into Error objects. sysErrorText picks the
 * words, and sysError puts the caller's context before them and attaches the number as a code, so
 * the wording can change without disturbing code that tests for a particular errno.
 */
#include "util/syserr.h"

#include <cerrno>
#include <cstring>

#include "util/texts.h"

namespace tw {

std::string sysErrorText(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
      return util::texts::kNoAccess;
    case ENOENT:
      return util::texts::kNoSuchFile;
    case EEXIST:
      return util::texts::kFileExists;
    case ENOTDIR:
      return util::texts::kNotAFolder;
    case EISDIR:
      return util::texts::kIsAFolder;
    case ENOSPC:
      return util::texts::kNoSpace;
    case EDQUOT:
      return util::texts::kQuota;
    case EROFS:
      return util::texts::kReadOnlyFS;
    case EIO:
      return util::texts::kIOError;
    case ENAMETOOLONG:
      return util::texts::kNameTooLong;
    case EMFILE:
    case ENFILE:
      return util::texts::kTooManyFiles;
    case EBUSY:
      return util::texts::kBusy;
    case ECONNREFUSED:
      return "connection refused";
    case ETIMEDOUT:
      return "timeout";
    case EADDRINUSE:
      return util::texts::kAddressInUse;
    // This needs the strerror_r that returns a char pointer. The text may or may not lie in buf,
    // so t is what gets read, and it is copied into the returned string before buf goes away.
    default: {
      char buf[256];
      const char* t = strerror_r(err, buf, sizeof buf);
      return t ? t : util::texts::kUnknownError;
    }
  }
}

// The code keeps the raw number, so EACCES and EPERM stay distinct although they share one text.
// Error::wrap carries it along.
Error sysError(std::string_view context, int err) {
  std::string t(context);
  t += ": ";
  t += sysErrorText(err);
  return Error(std::move(t), "errno." + std::to_string(err));
}

}  // namespace tw

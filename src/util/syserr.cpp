#include "util/syserr.h"

#include <cerrno>
#include <cstring>

namespace tw {

std::string sysErrorText(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
      return "нет доступа";
    case ENOENT:
      return "нет такого файла или папки";
    case EEXIST:
      return "файл уже существует";
    case ENOTDIR:
      return "часть пути не является папкой";
    case EISDIR:
      return "на этом месте папка";
    case ENOSPC:
      return "нет места на диске";
    case EDQUOT:
      return "превышена квота диска";
    case EROFS:
      return "файловая система только для чтения";
    case EIO:
      return "ошибка ввода-вывода";
    case ENAMETOOLONG:
      return "слишком длинное имя";
    case EMFILE:
    case ENFILE:
      return "слишком много открытых файлов";
    case EBUSY:
      return "ресурс занят";
    case ECONNREFUSED:
      return "connection refused";
    case ETIMEDOUT:
      return "timeout";
    case EADDRINUSE:
      return "адрес уже используется";
    default: {
      char buf[256];
      const char* t = strerror_r(err, buf, sizeof buf);
      return t ? t : "неизвестная ошибка";
    }
  }
}

Error sysError(std::string_view context, int err) {
  std::string t(context);
  t += ": ";
  t += sysErrorText(err);
  return Error(std::move(t), "errno." + std::to_string(err));
}

}  // namespace tw

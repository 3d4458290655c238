// The texts of the data folder: its checks and the writes made in it.
#pragma once

#include <string>
#include <string_view>

namespace tw::appdir::texts {

inline std::string folder(std::string_view path) {
  return "папка " + std::string(path);
}
inline std::string dataFolder(std::string_view path) {
  return "папка данных " + std::string(path);
}
inline std::string folderAbove(std::string_view path) {
  return "папка над " + std::string(path);
}

// --- the checks a data folder must pass --------------------------------------------------

inline std::string foreignLinkOnPath(std::string_view path, std::string_view link) {
  return dataFolder(path) + ": путь к ней идёт через ссылку " + std::string(link) +
         " другого пользователя";
}
// Stands for a folder above whose path cannot be read back.
inline constexpr const char* kAboveIt = "над ней";
inline std::string replaceableAbove(std::string_view path, std::string_view above) {
  return dataFolder(path) + ": папку " + std::string(above) +
         " может подменить другой пользователь";
}
inline std::string dataFolderIsLink(std::string_view path) {
  return dataFolder(path) + ": это ссылка, а не папка";
}
inline std::string dataFolderForeign(std::string_view path) {
  return dataFolder(path) + ": принадлежит другому пользователю или открыта для записи другим";
}

// --- writes ---------------------------------------------------------------------------------

inline std::string cannotMakeFolder(std::string_view path) {
  return "не удалось создать папку " + std::string(path);
}
inline std::string cannotMakeTemporary(std::string_view folder) {
  return "не удалось создать временный файл в " + std::string(folder);
}
inline std::string cannotWrite(std::string_view path) {
  return "не удалось записать " + std::string(path);
}
inline std::string cannotReplace(std::string_view path) {
  return "не удалось заменить " + std::string(path);
}

}  // namespace tw::appdir::texts

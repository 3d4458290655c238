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
// Each takes the folder as its message names it (dataFolder(path), or another folder's name).

inline std::string linkOnPathOf(std::string_view named, std::string_view link) {
  return std::string(named) + ": путь к ней идёт через ссылку " + std::string(link) +
         " другого пользователя";
}
// Stands for a folder above whose path cannot be read back.
inline constexpr const char* kAboveIt = "над ней";
inline std::string replaceableAboveOf(std::string_view named, std::string_view above) {
  return std::string(named) + ": папку " + std::string(above) +
         " может подменить другой пользователь";
}
inline std::string folderIsLink(std::string_view named) {
  return std::string(named) + ": это ссылка, а не папка";
}
inline std::string folderForeign(std::string_view named) {
  return std::string(named) + ": принадлежит другому пользователю или открыта для записи другим";
}
inline std::string foreignLinkOnPath(std::string_view path, std::string_view link) {
  return linkOnPathOf(dataFolder(path), link);
}
inline std::string replaceableAbove(std::string_view path, std::string_view above) {
  return replaceableAboveOf(dataFolder(path), above);
}
inline std::string dataFolderIsLink(std::string_view path) {
  return folderIsLink(dataFolder(path));
}
inline std::string dataFolderForeign(std::string_view path) {
  return folderForeign(dataFolder(path));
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

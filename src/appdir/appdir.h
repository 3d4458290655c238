// The data folder, where every record of the program lives, and atomic file replacement.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/file.h"
#include "util/result.h"

namespace tw::appdir {

// TARNWICK_DATA_DIR when set and not empty (as given), else the user's data folder (DataHome of
// appdir/xdg.h) joined with the edition's folder name. Does not create or check the folder: a
// process takes it up only through CheckedDir.
std::string Dir();
// Dir(), created (0700, with parents) when missing and opened as OpenTrusted opens a folder: a
// data folder that another user owns or can write, or could swap for another, is refused as a
// whole, with an error that names it.
Result<std::string> CheckedDir();
// Dir() joined with name, created (0700, with parents) when missing; errors show up later. In a
// data folder that passes CheckedDir a link at the name is not followed: it gives way to the
// folder. In one that fails, nothing is made.
std::string Sub(std::string_view name);

// Creates the folder and its missing parents, each one it makes with mode 0700 whatever the
// umask; folders that exist stay as they are. Every folder of the data folder is made here.
Status EnsureDir(const std::string& path);

// Opens a folder that the process will run code from or write in. The folder itself must be the
// process's user's (root's for root) and writable by no one else, every folder above the opened
// one must be the user's or root's and open for writing to others only with the sticky bit, and
// no link on the way to it may belong to another user; for root the folder itself must not be a
// link. Work done through the descriptor stays in the checked folder whatever happens to the path
// afterwards.
Result<UniqueFd> OpenTrusted(const std::string& path);
// The same for a folder that is not the data folder: its messages name it as named does.
Result<UniqueFd> OpenTrusted(const std::string& path, std::string_view named);

// Replaces the file with the bytes (mode 0600) so that readers see the old or the new content,
// never a part: a temporary "<name>.<random>.tmp" in the same folder, flushed, renamed over.
Status WriteAtomic(const std::string& path, std::string_view bytes);
// The content piece by piece: the next piece at each call, nullopt after the last. A piece
// stays valid until the next call.
using Pieces = std::function<std::optional<std::string_view>()>;
// The same with the content made piece by piece as it is written, so that it is never held whole.
Status WriteAtomic(const std::string& path, const Pieces& next);

}  // namespace tw::appdir

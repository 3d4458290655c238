// A temporary data folder and a file layer whose reads, renames and writes can be made to fail.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "store/store.h"

namespace tw::store::testing {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tw-store-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void put(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// A subscription with that many VLESS servers.
inline model::Subscription sub(std::string url, int64_t added = 0, int servers = 1) {
  model::Subscription s;
  s.URL = std::move(url);
  s.Title = "Подписка " + s.URL;
  s.DNS = "8.8.8.8";
  s.AddedAtMillis = added;
  for (int i = 0; i < servers; i++) {
    model::ServerConfig c = model::NewServerConfig();
    c.Protocol = "VLESS";
    c.Name = "Сервер " + std::to_string(i);
    c.Address = "10.0.0." + std::to_string(i % 250);
    c.Port = 443;
    c.UUID = "0f3c9d4e-1111-4222-8333-444455556666";
    s.Servers.push_back(c);
  }
  return s;
}

// The stored addresses in order.
inline std::vector<std::string> urls(const Store& s) {
  std::vector<std::string> out;
  for (const auto& sub : s.Subscriptions()) out.push_back(sub.URL);
  return out;
}

// Files in memory, with counters and switches for failures.
class FakeFiles : public Files {
 public:
  std::map<std::string, std::string> files;
  int failReads = 0;   // the next reads that fail
  int failWrites = 0;  // the next writes that fail
  bool failRenames = false;
  int reads = 0, writes = 0, pauses = 0;

  ReadResult Read(const std::string& path) override {
    reads++;
    if (failReads > 0) {
      failReads--;
      return {Outcome::Failed, {}, Error("ресурс временно занят")};
    }
    auto it = files.find(path);
    if (it == files.end()) return {Outcome::Missing, {}, std::nullopt};
    return {Outcome::Read, it->second, std::nullopt};
  }
  Status Write(const std::string& path, std::string_view bytes) override {
    writes++;
    if (failWrites > 0) {
      failWrites--;
      return Error("нет места на диске");
    }
    files[path] = std::string(bytes);
    return {};
  }
  Status Rename(const std::string& from, const std::string& to) override {
    if (failRenames) return Error("отказано в доступе");
    auto it = files.find(from);
    if (it != files.end()) {
      files[to] = it->second;
      files.erase(from);
    }
    return {};
  }
  void Pause(std::chrono::milliseconds) override { pauses++; }
};

}  // namespace tw::store::testing

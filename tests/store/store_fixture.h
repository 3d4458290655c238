// A temporary data folder, a file layer whose reads, renames and writes can be made to fail, and
// one whose write can be held halfway.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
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

// Files that hand every call on to others: the base of doubles that change one call.
class PassedFiles : public Files {
 public:
  explicit PassedFiles(std::shared_ptr<Files> to) : to_(std::move(to)) {}

  ReadResult Read(const std::string& path) override { return to_->Read(path); }
  Status Write(const std::string& path, std::string_view bytes) override {
    return to_->Write(path, bytes);
  }
  Status WritePieces(const std::string& path, const appdir::Pieces& next) override {
    return to_->WritePieces(path, next);
  }
  Status Rename(const std::string& from, const std::string& to) override {
    return to_->Rename(from, to);
  }
  void Pause(std::chrono::milliseconds d) override { to_->Pause(d); }
  std::unique_ptr<Hold> Exclusive(const std::string& path, bool create) override {
    return to_->Exclusive(path, create);
  }
  std::unique_ptr<Seen> Look(const std::string& path) override { return to_->Look(path); }
  void RemoveLeftovers(const std::string& path) override { to_->RemoveLeftovers(path); }

 protected:
  std::shared_ptr<Files> to_;
};

// Files whose held write, once it has handed on two pieces of its content (the second amid the
// servers of a long first record), tells that it has begun and waits for the test to let it go
// before it goes on: a save stopped halfway through its encoding. A short content is held before
// its end.
class HeldFiles : public PassedFiles {
 public:
  using PassedFiles::PassedFiles;
  std::atomic<bool> holdNext{false};
  std::promise<void> begun;
  std::promise<void> letGo;

  Status WritePieces(const std::string& path, const appdir::Pieces& next) override {
    if (!holdNext.exchange(false)) return to_->WritePieces(path, next);
    int calls = 0;
    bool held = false;
    return to_->WritePieces(path, [&]() -> std::optional<std::string_view> {
      std::optional<std::string_view> piece = next();
      if ((++calls == 3 || !piece) && !std::exchange(held, true)) {
        begun.set_value();
        released_.wait();
      }
      return piece;
    });
  }

 private:
  std::shared_future<void> released_ = letGo.get_future().share();
};

}  // namespace tw::store::testing

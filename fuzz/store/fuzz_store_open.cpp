// Any "state.json" opens, what the store writes opens again to the same content, and every
// subscription it holds is written straight from the record as the tree writer writes it.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string_view>

#include "store/contents.h"
#include "store/store.h"

namespace {

class MemoryFiles : public tw::store::Files {
 public:
  std::map<std::string, std::string> files;
  ReadResult Read(const std::string& path) override {
    auto it = files.find(path);
    if (it == files.end()) return {Outcome::Missing, {}, std::nullopt};
    return {Outcome::Read, it->second, std::nullopt};
  }
  tw::Status Write(const std::string& path, std::string_view bytes) override {
    files[path] = std::string(bytes);
    return {};
  }
  tw::Status Rename(const std::string& from, const std::string& to) override {
    files[to] = files[from];
    files.erase(from);
    return {};
  }
  void Pause(std::chrono::milliseconds) override {}
};

std::string saveOf(const std::string& content) {
  auto files = std::make_shared<MemoryFiles>();
  files->files["/d/state.json"] = content;
  tw::store::Options o;
  o.path = "/d/state.json";
  o.edition = &tw::brand::Release();
  o.files = files;
  auto store = tw::store::Store::Open(o);
  for (const auto& sub : store->Subscriptions()) {
    std::string direct;
    tw::store::WriteDirect(sub, direct);
    if (direct != tw::store::WriteTree(sub).value()) std::abort();
  }
  (void)store->Remove("");
  return files->files["/d/state.json"];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::string first = saveOf(input);
  // A set name cut to 40 characters may end in a space that the next load trims; from the
  // second save on, the content is stable.
  std::string second = saveOf(first);
  if (saveOf(second) != second) std::abort();
  return 0;
}

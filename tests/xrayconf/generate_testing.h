// Helpers shared by the generator and adaptation tests: reading configurations back, walking
// them by path, and the golden-file comparison.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "ojson/ojson.h"
#include "tw_paths.h"
#include "util/text.h"

namespace tw::xrayconf::testing {

inline ojson::Value parse(std::string_view text) {
  auto v = ojson::Decode(text);
  EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().text()) << "\n" << text;
  return v.ok() ? std::move(v).value() : ojson::Value();
}

// The value at a dotted path ("outbounds.0.settings"), digits indexing lists; null when absent.
inline ojson::Value at(const ojson::Value& root, std::string_view path) {
  const ojson::Value* cur = &root;
  for (const std::string& step : split(path, ".")) {
    if (cur->isObject()) {
      auto it = cur->asObject().find(step);
      if (it == cur->asObject().end()) return {};
      cur = &it->second;
    } else if (cur->isArray()) {
      int64_t i = 0;
      if (!parseInt64(step, &i) || i < 0 || static_cast<size_t>(i) >= cur->asArray().size()) {
        return {};
      }
      cur = &cur->asArray()[static_cast<size_t>(i)];
    } else {
      return {};
    }
  }
  return *cur;
}

inline bool has(const ojson::Value& root, std::string_view path) {
  size_t dot = path.rfind('.');
  ojson::Value parent = dot == std::string_view::npos ? root : at(root, path.substr(0, dot));
  std::string last(dot == std::string_view::npos ? path : path.substr(dot + 1));
  return parent.isObject() && parent.asObject().count(last) > 0;
}

// Compact text of a value, for readable comparisons.
inline std::string compact(const ojson::Value& v) {
  auto t = ojson::Encode(v, "");
  return t.ok() ? *t : "<unwritable>";
}

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::filesystem::path goldenDir(std::string_view sub) {
  return std::filesystem::path(TW_SOURCE_DIR) / "tests" / "xrayconf" / "golden" / sub;
}

// Files of a golden folder that end in the suffix, sorted, with the suffix cut off.
inline std::vector<std::string> goldenCases(std::string_view sub, std::string_view suffix) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(goldenDir(sub))) {
    std::string f = e.path().filename().string();
    if (endsWith(f, suffix)) names.push_back(f.substr(0, f.size() - suffix.size()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline bool updatingGolden() {
  const char* v = std::getenv("TW_UPDATE_GOLDEN");
  return v != nullptr && std::string_view(v) == "1";
}

// Byte-for-byte comparison with the expected text; TW_UPDATE_GOLDEN=1 rewrites it instead.
inline void expectGolden(const std::filesystem::path& expectedFile, const std::string& actual) {
  if (updatingGolden()) {
    std::ofstream(expectedFile, std::ios::binary | std::ios::trunc) << actual;
    return;
  }
  ASSERT_TRUE(std::filesystem::exists(expectedFile))
      << expectedFile << " is missing; run with TW_UPDATE_GOLDEN=1 and review it";
  EXPECT_EQ(readFile(expectedFile), actual) << "differs from " << expectedFile;
}

}  // namespace tw::xrayconf::testing

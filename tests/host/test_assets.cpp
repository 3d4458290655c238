// The asset table's generator, run as the build runs it, on a folder the test changes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "support/support.h"
#include "tw_paths.h"

namespace tw::hosttest {
namespace {

// Every test gets its own temporary folder, with the page's files and the generated table side by
// side in it. The page folder is not made here, so a test creates it before calling generate().
class AssetTable : public ::testing::Test {
 protected:
  // The -D definitions stand before -P because CMake takes them for a script only in that order.
  // The result is read back from the written file, not from the command's output.
  std::string generate() {
    const std::string out = tmp_.file("table.cpp");
    testsupport::OutputOf({TW_CMAKE, "-DDIR=" + tmp_.file("page"), "-DOUT=" + out, "-DNS=tw::t",
                           "-DFN=Page", "-DSYM=t", "-P", TW_ASSET_SCRIPT});
    return tmp_.read("table.cpp");
  }
  // Nanoseconds count too, since whole seconds would miss a rewrite within the same second. A
  // failed stat leaves the zeroed struct and gives 0.
  long long stamp() {
    struct stat st {};
    stat(tmp_.file("table.cpp").c_str(), &st);
    return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  }
  static bool lists(const std::string& table, const std::string& row) {
    return table.find(row) != std::string::npos;
  }
  testsupport::TempDir tmp_;
};

TEST_F(AssetTable, ListsEveryFileWithItsTypeAndFollowsTheFolder) {
  mkdir(tmp_.file("page").c_str(), 0700);
  mkdir(tmp_.file("page/assets").c_str(), 0700);
  // x.WEBP shows that the extension's case does not matter, data.bin that an unlisted extension
  // falls back to a general type.
  const std::pair<const char*, const char*> files[] = {
      {"index.html", "text/html"},
      {"assets/app.js", "text/javascript"},
      {"assets/app.css", "text/css"},
      {"assets/x.WEBP", "image/webp"},
      {"assets/f.woff2", "font/woff2"},
      {"assets/f.woff", "font/woff"},
      {"icons/library.json", "application/json"},
      {"assets/i.svg", "image/svg+xml"},
      {"favicon.ico", "image/x-icon"},
      {"a.png", "image/png"},
      {"data.bin", "application/octet-stream"},
  };
  mkdir(tmp_.file("page/icons").c_str(), 0700);
  for (const auto& [path, mime] : files) tmp_.write(std::string("page/") + path, "x");
  std::string table = generate();
  for (const auto& [path, mime] : files)
    EXPECT_TRUE(lists(table, std::string("{\"") + path + "\", \"" + mime + "\"")) << path;

  // Unchanged: the file is left alone, so nothing is compiled again.
  const long long before = stamp();
  EXPECT_EQ(generate(), table);
  // Equal text would also pass if the same table were written again; the time catches that.
  EXPECT_EQ(stamp(), before);

  // A file added, one removed and one changed all show.
  tmp_.write("page/assets/new.js", "y");
  std::remove(tmp_.file("page/data.bin").c_str());
  const std::string old = table;
  tmp_.write("page/index.html", "changed");
  table = generate();
  EXPECT_TRUE(lists(table, "{\"assets/new.js\", \"text/javascript\""));
  EXPECT_FALSE(lists(table, "data.bin"));
  // The path and type of index.html stay as they were, so the text ahead of the first #include is
  // compared instead.
  EXPECT_NE(table.substr(0, table.find("#include")), old.substr(0, old.find("#include")));
}

TEST_F(AssetTable, AnEmptyFolderGivesAnEmptyTable) {
  mkdir(tmp_.file("page").c_str(), 0700);
  EXPECT_TRUE(lists(generate(), "tw::host::AssetTable Page() {\n  return {};"));
}

}  // namespace
}  // namespace tw::hosttest

// The XDG entries under a private home: written, read back, rewritten when the command changed,
// removed, and run the way a desktop runs them (through GIO's launcher).
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "appdir/xdg.h"
#include "desktop/desktop_fixture.h"
#include "desktop/entries.h"
#include "desktop/entries_internal.h"

namespace tw::desktop {
namespace {

using namespace test;

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Starts a desktop entry as the desktop would, with the given links for its field code.
bool launch(const std::string& entry, const std::vector<std::string>& uris = {}) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (!info) return false;
  GList* list = nullptr;
  for (const auto& u : uris) list = g_list_append(list, const_cast<char*>(u.c_str()));
  GError* err = nullptr;
  bool ok = g_app_info_launch_uris(G_APP_INFO(info), list, nullptr, &err);
  if (err) {
    ADD_FAILURE() << err->message;
    g_error_free(err);
  }
  g_list_free(list);
  g_object_unref(info);
  return ok;
}

// Output of a command run with the private environment.
std::string runCommand(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

class Entries : public ::testing::Test {
 protected:
  // An executable whose path holds every character the Exec rules reserve.
  Identity identity(const std::string& folder) {
    std::string dir = home_.root() + "/" + folder;
    exe_ = argsRecorder(dir, "Tarn wick $HOME `x` \"q\" a\\b", out_);
    return {"Tarnwick Rarid", "Tarnwick", "tarnwick", exe_};
  }
  PrivateHome home_;
  std::string out_ = home_.root() + "/args.txt";
  std::string exe_;
};

TEST(ExecQuote, ReservedCharacters) {
  struct Case {
    const char* arg;
    const char* quoted;
  } cases[] = {
      {"/usr/bin/tarnwick", "\"/usr/bin/tarnwick\""},
      {"/opt/My App/run", "\"/opt/My App/run\""},
      {"a\"b", "\"a\\\"b\""},
      {"$HOME", "\"\\$HOME\""},
      {"`id`", "\"\\`id\\`\""},
      {"a\\b", "\"a\\\\b\""},
      {"100%u", "\"100%%u\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(execQuote(c.arg), c.quoted) << c.arg;
  EXPECT_EQ(execLine({"/bin/sh", "-c", "x y"}), "\"/bin/sh\" \"-c\" \"x y\"");
}

TEST_F(Entries, AutostartWrittenReadRewrittenRemoved) {
  auto id = identity("first place");
  std::string path = autostartPath("Tarnwick");
  EXPECT_EQ(path, home_.config() + "/autostart/Tarnwick.desktop");
  EXPECT_FALSE(AutostartEnabled(id));

  ASSERT_TRUE(SetAutostart(id, true).ok());
  EXPECT_TRUE(AutostartEnabled(id));
  auto text = readFile(path);
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\nName=Tarnwick Rarid\n"),
            std::string::npos)
      << text;

  // The desktop starts the very file with the one argument, however odd its path.
  ASSERT_TRUE(launch(path));
  ASSERT_TRUE(waitForFile(out_));
  EXPECT_EQ(readFile(out_), "--autostart\n");

  // Writing the same command again leaves the file alone.
  ino_t before = inodeOf(path);
  ASSERT_TRUE(SetAutostart(id, true).ok());
  EXPECT_EQ(inodeOf(path), before);

  // The program moved: the entry no longer runs it, and writing it again repairs it.
  auto moved = identity("second place");
  EXPECT_FALSE(AutostartEnabled(moved));
  ASSERT_TRUE(SetAutostart(moved, true).ok());
  EXPECT_NE(inodeOf(path), before);
  EXPECT_TRUE(AutostartEnabled(moved));
  EXPECT_FALSE(AutostartEnabled(id));

  ASSERT_TRUE(SetAutostart(moved, false).ok());
  EXPECT_FALSE(exists(path));
  EXPECT_FALSE(AutostartEnabled(moved));
  EXPECT_TRUE(SetAutostart(moved, false).ok());  // nothing to remove is no failure
}

TEST_F(Entries, AutostartOnlyForTheExactEnabledCommand) {
  auto id = identity("bin");
  std::string path = autostartPath("Tarnwick");
  auto entry = [&](const std::string& exec, const std::string& extra = "") {
    writeFile(path, "[Desktop Entry]\nType=Application\nName=x\nExec=" + exec + "\n" + extra);
  };
  ASSERT_TRUE(SetAutostart(id, true).ok());
  std::string good = readFile(path);
  ASSERT_TRUE(AutostartEnabled(id));

  std::string quotedKeyFile = good.substr(good.find("Exec=") + 5);
  quotedKeyFile = quotedKeyFile.substr(0, quotedKeyFile.find('\n'));
  entry(quotedKeyFile);
  EXPECT_TRUE(AutostartEnabled(id));
  entry(quotedKeyFile, "Hidden=true\n");  // switched off in the desktop's settings
  EXPECT_FALSE(AutostartEnabled(id));
  entry(quotedKeyFile, "X-GNOME-Autostart-enabled=false\n");
  EXPECT_FALSE(AutostartEnabled(id));
  entry(id.exe + " --autostart");  // the same program without the quotes
  EXPECT_FALSE(AutostartEnabled(id));
  entry("\"/usr/bin/other\" --autostart");
  EXPECT_FALSE(AutostartEnabled(id));
  entry(quotedKeyFile + " --reconnect");
  EXPECT_FALSE(AutostartEnabled(id));
  writeFile(path, "not a key file");
  EXPECT_FALSE(AutostartEnabled(id));

  // Switched off by the desktop and on in the program: writing it again turns it back on.
  entry(quotedKeyFile, "Hidden=true\n");
  ASSERT_TRUE(SetAutostart(id, true).ok());
  EXPECT_TRUE(AutostartEnabled(id));
}

TEST_F(Entries, AutostartErrorIsReported) {
  auto id = identity("bin");
  writeFile(home_.root() + "/plain-file", "x");
  setEnv("XDG_CONFIG_HOME", home_.root() + "/plain-file");
  auto st = SetAutostart(id, true);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text().rfind("автозапуск: ", 0), 0u) << st.error().text();
  EXPECT_FALSE(AutostartEnabled(id));

  Identity nowhere = id;
  nowhere.exe.clear();
  setEnv("XDG_CONFIG_HOME", home_.config());
  EXPECT_FALSE(SetAutostart(nowhere, true).ok());
  EXPECT_FALSE(exists(autostartPath("Tarnwick")));
}

TEST_F(Entries, SchemeEntryIsTheDefaultHandler) {
  auto id = identity("bin");
  std::string mimeapps = mimeappsPath();
  writeFile(mimeapps,
            "# my choices\n[Default Applications]\ntext/html=firefox.desktop\n"
            "x-scheme-handler/tarnwick=old-client.desktop\n\n[Added Associations]\n"
            "image/png=eog.desktop;\n");
  ASSERT_TRUE(installSchemeHandler(id).ok());

  std::string entry = schemeEntryPath(id);
  EXPECT_EQ(entry, home_.data() + "/applications/tarnwick-link.desktop");
  auto text = readFile(entry);
  EXPECT_NE(text.find("MimeType=x-scheme-handler/tarnwick;\n"), std::string::npos) << text;
  EXPECT_NE(text.find("NoDisplay=true\n"), std::string::npos);

  auto list = readFile(mimeapps);
  EXPECT_NE(list.find("# my choices"), std::string::npos) << list;
  EXPECT_NE(list.find("text/html=firefox.desktop"), std::string::npos);
  EXPECT_NE(list.find("image/png=eog.desktop;"), std::string::npos);
  EXPECT_NE(list.find("x-scheme-handler/tarnwick=tarnwick-link.desktop"), std::string::npos);
  EXPECT_EQ(list.find("old-client"), std::string::npos);

  // GIO, as every GTK program asks it, names our entry for links of the scheme.
  auto answer = runCommand("gio mime x-scheme-handler/tarnwick 2>&1");
  EXPECT_NE(
      answer.find("Default application for “x-scheme-handler/tarnwick”: tarnwick-link.desktop"),
      std::string::npos)
      << answer;

  // A link reaches the program as one argument, exactly.
  std::string link = "tarnwick://add/https://panel.example/a b?x=1&y=$HOME";
  ASSERT_TRUE(launch(entry, {link}));
  ASSERT_TRUE(waitForFile(out_));
  EXPECT_EQ(readFile(out_), link + "\n");

  // Every start registers again; nothing changed, nothing is written.
  ino_t entryInode = inodeOf(entry), listInode = inodeOf(mimeapps);
  RegisterScheme(id);
  EXPECT_EQ(inodeOf(entry), entryInode);
  EXPECT_EQ(inodeOf(mimeapps), listInode);

  // The program moved: the entry follows it.
  auto moved = identity("elsewhere");
  RegisterScheme(moved);
  EXPECT_NE(readFile(entry).find("elsewhere"), std::string::npos);
}

TEST_F(Entries, UnreadableMimeappsIsNotOverwritten) {
  auto id = identity("bin");
  writeFile(mimeappsPath(), "this is [not a key file\n");
  EXPECT_FALSE(installSchemeHandler(id).ok());
  EXPECT_EQ(readFile(mimeappsPath()), "this is [not a key file\n");
}

TEST_F(Entries, RunOnceRunsOnceAndRemovesItself) {
  auto id = identity("bin");
  std::string path = autostartPath("TarnwickProxyRestore");
  SetRunOnce("TarnwickProxyRestore", {id.exe, "--restore-proxy"});
  ASSERT_TRUE(exists(path));
  ASSERT_TRUE(launch(path));
  ASSERT_TRUE(waitForFile(out_));
  EXPECT_EQ(readFile(out_), "--restore-proxy\n");
  EXPECT_FALSE(exists(path));

  // An empty command removes the entry; removing a missing one is quiet.
  SetRunOnce("TarnwickProxyRestore", {id.exe, "--restore-proxy"});
  ASSERT_TRUE(exists(path));
  SetRunOnce("TarnwickProxyRestore", {});
  EXPECT_FALSE(exists(path));
  SetRunOnce("TarnwickProxyRestore", {});
}

TEST_F(Entries, RelativeXdgFoldersDoNotCount) {
  setEnv("XDG_CONFIG_HOME", "relative/config");
  setEnv("XDG_DATA_HOME", "");
  EXPECT_EQ(appdir::ConfigHome(), home_.root() + "/.config");
  EXPECT_EQ(appdir::DataHome(), home_.root() + "/.local/share");
}

}  // namespace
}  // namespace tw::desktop

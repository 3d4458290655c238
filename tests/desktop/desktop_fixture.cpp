/*
 * Gives the desktop tests a throwaway home, small file and PNG helpers, and answers about
 * processes read from /proc. PrivateHome changes the environment of the whole test process, so the
 * tested code and the programs it starts see the temporary folders until the destructor puts the
 * old values back. argsRecorder and waitForFile fit together: the script moves its finished output
 * into place, and the wait wakes on that move. writePng and decodeDataUrl share one RGBA layout,
 * so pixels can be compared byte for byte.
 */
#include "desktop/desktop_fixture.h"

#include <png.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "util/base64.h"

namespace tw::desktop::test {
namespace fs = std::filesystem;

namespace {
// Marks a variable that was not set, so the destructor can tell it from one set to an empty
// string.
constexpr const char* kUnset = "\x01";
}

void setEnv(const std::string& name, const std::string& value) {
  setenv(name.c_str(), value.c_str(), 1);
}

PrivateHome::PrivateHome() {
  std::string tmpl = (fs::temp_directory_path() / "tw-desktop-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  // mkdtemp has now put the real name in place of the X's. The folder getters build on root_, so
  // this must come before them.
  root_ = tmpl;
  for (auto d : {config(), data(), systemData(), runtime()}) fs::create_directories(d);
  // The XDG rules want this folder open to its owner alone, and create_directories leaves the mode
  // to the umask.
  chmod(runtime().c_str(), 0700);
  std::pair<const char*, std::string> vars[] = {
      {"HOME", root_},
      {"XDG_CONFIG_HOME", config()},
      {"XDG_DATA_HOME", data()},
      {"XDG_DATA_DIRS", systemData()},
      {"XDG_RUNTIME_DIR", runtime()},
  };
  for (const auto& [name, value] : vars) {
    const char* old = std::getenv(name);
    // Copied before setEnv, because setenv may invalidate the pointer from getenv.
    saved_.emplace_back(name, old ? old : kUnset);
    setEnv(name, value);
  }
}

PrivateHome::~PrivateHome() {
  for (const auto& [name, value] : saved_) {
    if (value == kUnset) {
      unsetenv(name.c_str());
    } else {
      setEnv(name, value);
    }
  }
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void writeFile(const std::string& path, const std::string& text, int mode) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  // Set after writing, so the mode is exact whatever the umask, also for a file that was there
  // before.
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

// A file that cannot be opened gives an empty string; statFields relies on this when a process is
// gone.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool waitForFile(const std::string& path, std::chrono::milliseconds limit) {
  fs::path p(path);
  std::string dir = p.parent_path().string(), name = p.filename().string();
  int in = inotify_init1(IN_CLOEXEC);
  if (in < 0) return false;
  // Watched before the first look, so a file that arrives in between is not missed.
  bool ready =
      inotify_add_watch(in, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) >= 0 && exists(path);
  auto end = std::chrono::steady_clock::now() + limit;
  alignas(inotify_event) char buf[4096];
  while (!ready) {
    // Rounded up, so a rest of 0.4 ms still polls for 1 ms instead of ending the wait early.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd pfd{in, POLLIN, 0};
    if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) != 1) break;
    ssize_t n = read(in, buf, sizeof buf);
    for (ssize_t at = 0; at < n;) {
      auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      if (ev->len > 0 && name == ev->name) ready = true;
      // One read can return several events, each followed by len bytes of padded name.
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  close(in);
  return ready;
}

std::string argsRecorder(const std::string& dir, const std::string& name, const std::string& out) {
  std::string path = dir + "/" + name;
  // The output path stands in single quotes in the script, so it must not contain one.
  writeFile(path,
            "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + out + ".part'\nmv '" + out + ".part' '" + out +
                "'\n",
            0755);
  return path;
}

void writePng(const std::string& path, uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba) {
  fs::create_directories(fs::path(path).parent_path());
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = PNG_FORMAT_RGBA;
  // A row stride of 0 means packed rows, so rgba must hold w * h * 4 bytes.
  if (!png_image_write_to_file(&img, path.c_str(), 0, rgba.data(), 0, nullptr)) {
    throw std::runtime_error("png write");
  }
}

bool decodeDataUrl(const std::string& url, uint32_t* w, uint32_t* h, std::vector<uint8_t>* rgba) {
  const std::string prefix = "data:image/png;base64,";
  if (url.rfind(prefix, 0) != 0) return false;
  auto bytes = base64::decode(url.substr(prefix.size()));
  if (!bytes) return false;
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes->data(), bytes->size())) return false;
  // Set after the header is read, which fills in the file's own format. libpng then converts to
  // RGBA, and the buffer size follows from it: 2x1 pixels need 8 bytes.
  img.format = PNG_FORMAT_RGBA;
  rgba->assign(PNG_IMAGE_SIZE(img), 0);
  bool ok = png_image_finish_read(&img, nullptr, rgba->data(), 0, nullptr) != 0;
  *w = img.width;
  *h = img.height;
  png_image_free(&img);
  return ok;
}

namespace {
// Fields of /proc/<pid>/stat after the command in parentheses: state, ppid, ...
std::vector<std::string> statFields(int pid) {
  auto text = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command may itself hold parentheses, as in "7 (a) b) S 1", so only the last one ends it.
  auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream in(text.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}
}  // namespace

bool processAlive(int pid) {
  auto f = statFields(pid);
  return !f.empty() && f[0] != "Z" && f[0] != "X";
}

int parentOf(int pid) {
  auto f = statFields(pid);
  return f.size() > 1 ? std::atoi(f[1].c_str()) : -1;
}

}  // namespace tw::desktop::test

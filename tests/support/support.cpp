/*
 * Supplies the part of the kit that needs no raw sockets or namespaces: scoped environment values,
 * temporary folders, an HTTP server on its own thread, and bundles of core files. The scoped
 * objects act in the constructor and undo it in the destructor, so their lifetime must enclose
 * whatever relies on them. One function assembles bundles from files on disk; the two ready-made
 * bundles are cached for the life of the program and returned as copies.
 */
#include "support/support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "compatcore/compat.h"
#include "tw_paths.h"
#include "util/gzip.h"
#include "util/random.h"
#include "util/text.h"

namespace tw::testsupport {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change, since the pointer from getenv may not survive setenv or unsetenv.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value)
    setenv(name_.c_str(), value->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  // An unset variable is kept apart from an empty one: without an old value it is removed, not set
  // to "".
  if (old_)
    setenv(name_.c_str(), old_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

namespace fs = std::filesystem;

TempDir::TempDir() {
  fs::path base = fs::temp_directory_path();
  for (;;) {
    fs::path p = base / ("tw-test-" + hexEncode(randomBytes(6)));
    std::error_code ec;
    // False for a folder that exists already, so a clash of names draws a new suffix and no folder
    // is shared.
    if (fs::create_directory(p, ec)) {
      fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace, ec);
      path_ = p.string();
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

bool MakeLocalhostCert(const TempDir& dir) {
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-subj /CN=localhost -addext subjectAltName=DNS:localhost -days 2 -keyout " +
      dir.file("key.pem") + " -out " + dir.file("cert.pem") + " 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

std::string TempDir::file(std::string_view name) const {
  return (fs::path(path_) / name).string();
}

void TempDir::write(std::string_view name, std::string_view data) const {
  fs::path p = file(name);
  // Lets a name such as "a/b.txt" be written without making its folder first.
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), std::streamsize(data.size()));
}

std::string TempDir::read(std::string_view name) const {
  std::ifstream in(file(name), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool TempDir::exists(std::string_view name) const {
  return fs::exists(file(name));
}

HttpStandIn::HttpStandIn(const std::function<void(httplib::Server&)>& setup) {
  server_.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
    // Counted before routing, so requests that match no route count too; Unhandled passes them on
    // to the routes.
    ++requests_;
    return httplib::Server::HandlerResponse::Unhandled;
  });
  setup(server_);
  // Bound before the thread starts, so the port is known by then. The wait below lasts until the
  // server runs, so a destructor that follows at once has a running server to stop.
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpStandIn::~HttpStandIn() {
  server_.stop();
  thread_.join();
}

std::string HttpStandIn::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

namespace {
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
}  // namespace

std::string TestCorePath() {
  return TW_TESTCORE_PATH;
}
std::string CompatCoreDir() {
  return TW_COMPATCORE_DIR;
}

core::MemoryBundle BundleOf(const std::string& exePath, const std::string& version) {
  core::MemoryBundle b;
  b.add(std::string(core::kCarriedExe), gzip::compress(slurp(exePath)));
  fs::path dir = fs::path(exePath).parent_path();
  for (std::string_view geo : {core::kGeoIP, core::kGeoSite}) {
    fs::path p = dir / geo;
    // Each geo file is looked for on its own, so a folder with only one of them takes just the
    // other from the compatibility core.
    if (!fs::exists(p)) p = fs::path(CompatCoreDir()) / geo;
    b.add("bin/" + std::string(geo) + ".gz", gzip::compress(slurp(p.string())));
  }
  b.add(std::string(core::kCarriedVersion), version + "\n");
  // The cores get nothing else of the test's environment: the roots that trust the kit's
  // certificates, and the test core's faults.
  b.passOn("SSL_CERT_FILE");
  b.passOn("TESTCORE_FAULTS");
  return b;
}

// Compressing a core takes a while; each test program does it once per core.
core::MemoryBundle TestCoreBundle() {
  static const core::MemoryBundle bundle = BundleOf(TestCorePath(), "testcore-1");
  return bundle;
}

core::MemoryBundle CompatCoreBundle() {
  static const core::MemoryBundle bundle = [] {
    core::MemoryBundle b =
        BundleOf(CompatCoreDir() + "/xray", trim(slurp(CompatCoreDir() + "/core.version")));
    b.addBecomes(compatcore::kV2rayPath);
    return b;
  }();
  return bundle;
}

}  // namespace tw::testsupport

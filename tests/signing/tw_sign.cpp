// tw-sign: makes Ed25519 keys and signs files the way the program verifies them.
//
//   tw-sign keygen KEYFILE                  new private key into KEYFILE (0600), public key out
//   tw-sign pubkey KEYFILE                  the public key of a key file
//   tw-sign sign     PREFIX KEY [FILE]      Base64 signature over the prefix line and the file
//   tw-sign envelope PREFIX KEY [FILE]      {"payload", "sig"} envelope of the file
//   tw-sign release EDITION KEY --version V [--notes FILE] [--date TEXT] [--forced] --out DIR FILE
//                                           a build onto a mirror folder: DIR/v<V>/<executable>
//                                           with its ".sig", and DIR/latest.json offering it
//
// PREFIX is --prefix LINE (a line feed is added) or --routes (the routing-catalogue prefix);
// KEY is --key KEYFILE or --key-env NAME (the key text in that environment variable). Without
// FILE the data is read from standard input. EDITION is --edition release or --edition dev.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "brand/brand.h"
#include "routes/catalog.h"
#include "signing/release_kit.h"
#include "signing/signing_kit.h"
#include "util/base64.h"

namespace {

int fail(const std::string& text) {
  std::cerr << "tw-sign: " << text << "\n";
  return 1;
}

int usage() {
  return fail(
      "usage: tw-sign keygen KEYFILE | pubkey KEYFILE | "
      "(sign|envelope) (--prefix LINE|--routes) (--key KEYFILE|--key-env NAME) [FILE] | "
      "release --edition release|dev (--key KEYFILE|--key-env NAME) --version V [--notes FILE] "
      "[--date TEXT] [--forced] --out DIR FILE");
}

bool readAll(const std::string& path, std::string* out) {
  std::ostringstream ss;
  if (path.empty()) {
    ss << std::cin.rdbuf();
  } else {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    ss << in.rdbuf();
  }
  *out = ss.str();
  return true;
}

tw::Result<tw::signing::KeyPair> keyFromFile(const std::string& path) {
  std::string text;
  if (!readAll(path, &text)) return tw::Error("cannot read " + path);
  return tw::signing::FromKeyText(text);
}

int keygen(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return fail(path + " exists; not overwriting a key");
  auto pair = tw::signing::NewKeyPair();
  umask(077);
  std::ofstream out(path, std::ios::binary);
  out << pair.privateKeyBase64() << "\n";
  if (!out.flush()) return fail("cannot write " + path);
  std::cout << pair.publicKeyBase64() << "\n";
  return 0;
}

struct SignArgs {
  std::string prefix;
  bool hasPrefix = false;
  std::string keyFile;
  std::string keyEnv;
  std::string input;
};

bool parseSignArgs(const std::vector<std::string>& args, SignArgs* a) {
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& arg = args[i];
    bool hasValue = i + 1 < args.size();
    if (arg == "--routes") {
      a->prefix = std::string(tw::routes::CatalogPrefix());
      a->hasPrefix = true;
    } else if (arg == "--prefix" && hasValue) {
      a->prefix = args[++i] + "\n";
      a->hasPrefix = true;
    } else if (arg == "--key" && hasValue) {
      a->keyFile = args[++i];
    } else if (arg == "--key-env" && hasValue) {
      a->keyEnv = args[++i];
    } else if (a->input.empty() && !arg.starts_with("--")) {
      a->input = arg;
    } else {
      return false;
    }
  }
  return a->hasPrefix && (a->keyFile.empty() != a->keyEnv.empty());
}

tw::Result<tw::signing::KeyPair> loadKey(const std::string& keyFile, const std::string& keyEnv) {
  if (keyEnv.empty()) return keyFromFile(keyFile);
  const char* text = std::getenv(keyEnv.c_str());
  if (!text) return tw::Error(keyEnv + " is not set");
  return tw::signing::FromKeyText(text);
}

int sign(const std::string& command, const std::vector<std::string>& args) {
  SignArgs a;
  if (!parseSignArgs(args, &a)) return usage();
  auto pair = loadKey(a.keyFile, a.keyEnv);
  if (!pair.ok()) return fail(pair.error().text());
  std::string data;
  if (!readAll(a.input, &data)) return fail("cannot read " + a.input);
  if (command == "sign") {
    auto sig = tw::signing::Sign(data, a.prefix, pair->privateKey);
    if (!sig.ok()) return fail(sig.error().text());
    std::cout << tw::base64::encode(*sig) << "\n";
  } else {
    auto env = tw::signing::Envelope(data, a.prefix, pair->privateKey);
    if (!env.ok()) return fail(env.error().text());
    std::cout << *env;
  }
  return std::cout.flush() ? 0 : 1;
}

struct ReleaseArgs {
  std::string edition;
  std::string keyFile;
  std::string keyEnv;
  std::string version;
  std::string notesFile;
  std::string date;
  bool forced = false;
  std::string out;
  std::string input;
};

bool parseReleaseArgs(const std::vector<std::string>& args, ReleaseArgs* a) {
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& arg = args[i];
    bool hasValue = i + 1 < args.size();
    if (arg == "--forced") {
      a->forced = true;
    } else if (hasValue && arg == "--edition") {
      a->edition = args[++i];
    } else if (hasValue && arg == "--key") {
      a->keyFile = args[++i];
    } else if (hasValue && arg == "--key-env") {
      a->keyEnv = args[++i];
    } else if (hasValue && arg == "--version") {
      a->version = args[++i];
    } else if (hasValue && arg == "--notes") {
      a->notesFile = args[++i];
    } else if (hasValue && arg == "--date") {
      a->date = args[++i];
    } else if (hasValue && arg == "--out") {
      a->out = args[++i];
    } else if (a->input.empty() && !arg.starts_with("--")) {
      a->input = arg;
    } else {
      return false;
    }
  }
  return (a->edition == "release" || a->edition == "dev") && !a->version.empty() &&
         !a->out.empty() && !a->input.empty() && (a->keyFile.empty() != a->keyEnv.empty());
}

bool writeFile(const std::filesystem::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  return static_cast<bool>(out.flush());
}

// The mirror folder's files: the executable and its signature under "v<version>/", and the
// manifest that names them.
int release(const std::vector<std::string>& args) {
  ReleaseArgs a;
  if (!parseReleaseArgs(args, &a)) return usage();
  auto pair = loadKey(a.keyFile, a.keyEnv);
  if (!pair.ok()) return fail(pair.error().text());
  const tw::brand::Passport& edition = tw::brand::PassportFor(a.edition == "dev" ? "dev" : "");
  std::string exe;
  if (!readAll(a.input, &exe)) return fail("cannot read " + a.input);
  tw::update::Manifest m;
  m.Version = a.version;
  m.Forced = a.forced;
  m.Date = a.date;
  if (!a.notesFile.empty() && !readAll(a.notesFile, &m.Notes))
    return fail("cannot read " + a.notesFile);
  m.Size = static_cast<int64_t>(exe.size());
  m.Exe = "v" + a.version + "/" + edition.ExeName;
  auto sig = tw::signing::SignBuild(exe, a.version, edition, pair->privateKey);
  if (!sig.ok()) return fail(sig.error().text());
  m.Sig = *sig;
  auto latest = tw::signing::LatestJson(m, edition, pair->privateKey);
  if (!latest.ok()) return fail(latest.error().text());
  std::filesystem::path dir = std::filesystem::path(a.out) / ("v" + a.version);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("cannot create " + dir.string());
  if (!writeFile(dir / edition.ExeName, exe) ||
      !writeFile(dir / (edition.ExeName + ".sig"), *sig + "\n") ||
      !writeFile(std::filesystem::path(a.out) / "latest.json", *latest))
    return fail("cannot write into " + a.out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  std::string command = args[0];
  args.erase(args.begin());
  if (command == "keygen" && args.size() == 1) return keygen(args[0]);
  if (command == "pubkey" && args.size() == 1) {
    auto pair = keyFromFile(args[0]);
    if (!pair.ok()) return fail(pair.error().text());
    std::cout << pair->publicKeyBase64() << "\n";
    return 0;
  }
  if (command == "sign" || command == "envelope") return sign(command, args);
  if (command == "release") return release(args);
  return usage();
}

// tw-sign: makes Ed25519 keys and signs files the way the program verifies them.
//
//   tw-sign keygen KEYFILE                  new private key into KEYFILE (0600), public key out
//   tw-sign pubkey KEYFILE                  the public key of a key file
//   tw-sign sign     PREFIX KEY [FILE]      Base64 signature over the prefix line and the file
//   tw-sign envelope PREFIX KEY [FILE]      {"payload", "sig"} envelope of the file
//
// PREFIX is --prefix LINE (a line feed is added) or --routes (the routing-catalogue prefix);
// KEY is --key KEYFILE or --key-env NAME (the key text in that environment variable). Without
// FILE the data is read from standard input.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "routes/catalog.h"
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
      "(sign|envelope) (--prefix LINE|--routes) (--key KEYFILE|--key-env NAME) [FILE]");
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

int sign(const std::string& command, const std::vector<std::string>& args) {
  SignArgs a;
  if (!parseSignArgs(args, &a)) return usage();
  tw::Result<tw::signing::KeyPair> pair = tw::Error("");
  if (!a.keyEnv.empty()) {
    const char* text = std::getenv(a.keyEnv.c_str());
    if (!text) return fail(a.keyEnv + " is not set");
    pair = tw::signing::FromKeyText(text);
  } else {
    pair = keyFromFile(a.keyFile);
  }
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
  return usage();
}

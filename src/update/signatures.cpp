/*
 * Builds the exact texts that signatures cover and checks signatures against the feed's key. A
 * file is hashed by fileSum, its digest and version are set into a message, and verifyMessage
 * decodes the key and the signature and compares. Manifests take just ManifestMessage and
 * publicKey from here, as OpenManifest does its own check. Nothing is kept between calls.
 */
#include "update/signatures.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "signing/ed25519.h"
#include "update/texts.h"
#include "util/base64.h"
#include "util/fd.h"
#include "util/syserr.h"
#include "util/text.h"
#include "util/texts.h"

namespace tw::update {

namespace {

// These bytes are part of what is signed: any change to them makes existing Guard setup signatures
// fail. The assertion notices a changed length, not a changed letter.
constexpr std::string_view kGuardSetupLine = "tarnwick-guard-setup-v1\n";
static_assert(kGuardSetupLine.size() == 24, "the Guard setup line is 24 bytes");

// Standard Base64 as the maker's tools write it; bits past the last byte are not checked.
std::optional<std::string> decode64(std::string_view text) {
  return base64::decode(text, base64::Alphabet::Standard, true, true);
}

std::string hexOf(const Digest& d) {
  return hexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::string_view GuardSetupLine() {
  return kGuardSetupLine;
}

std::string SignedMessage(std::string_view updatePrefix, std::string_view version,
                          const Digest& digest) {
  // Nothing is put between prefix and version, so the prefix must bring its own line feed. With
  // "p\n" and "1.2" the text is 2 + 4 + 65 = 71 bytes, the digest being 64 hex digits and a line
  // feed.
  std::string out(updatePrefix);
  out.append(version).append("\n").append(hexOf(digest)).append("\n");
  return out;
}

std::string GuardSetupMessage(std::string_view updatePrefix, std::string_view version,
                              const Digest& digest) {
  // Built on SignedMessage, so a change to the file text changes this one too.
  return std::string(kGuardSetupLine) + SignedMessage(updatePrefix, version, digest);
}

std::string ManifestMessage(std::string_view manifestPrefix, std::string_view payload) {
  std::string out(manifestPrefix);
  out.append(payload);
  return out;
}

Result<Digest> fileSum(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return sysError(util::texts::cannotOpen(path), errno);
  std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
    return Error(util::texts::cannotRead(path));
  // One fixed buffer keeps memory use the same for a file of any size.
  std::string buf(128 * 1024, '\0');
  for (;;) {
    ssize_t n = read(fd.get(), buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      // A signal came before any byte was read; reading again loses nothing.
      if (errno == EINTR) continue;
      return sysError(util::texts::cannotRead(path), errno);
    }
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
  }
  Digest d{};
  unsigned int len = 0;
  // SHA-256 fills the 32 bytes of Digest exactly; any other length is reported as a read error.
  if (EVP_DigestFinal_ex(md.get(), d.data(), &len) != 1 || len != d.size())
    return Error(util::texts::cannotRead(path));
  return d;
}

Result<std::string> publicKey(const Feed& feed) {
  auto key = decode64(feed.build.PublicKey);
  // 32 bytes is the size of a raw Ed25519 public key. A key that does not decode and one of
  // another length give the same error.
  if (!key || key->size() != 32) return Error(texts::kNoKey);
  return *key;
}

Status verifyMessage(const Feed& feed, std::string_view text, std::string_view signature) {
  auto key = publicKey(feed);
  if (!key.ok()) return key.error();
  // The text may come from a ".sig" file with a line feed at its end, hence the trim. Undecodable
  // text and a wrong signature get different errors.
  auto sig = decode64(trimView(signature));
  if (!sig) return Error(texts::kNotBase64).wrap(texts::kSignatureDamaged);
  if (!signing::verifyEd25519(*key, text, *sig)) return Error(texts::kSignatureMismatch);
  return {};
}

Status VerifySum(const Feed& feed, const Digest& digest, std::string_view version,
                 std::string_view signature) {
  // The version is inside the signed text, so a genuine file presented under another version
  // fails.
  return verifyMessage(feed, SignedMessage(feed.edition.UpdatePrefix, version, digest), signature);
}

Status Verify(const Feed& feed, const std::string& path, std::string_view version,
              std::string_view signature) {
  auto sum = fileSum(path);
  if (!sum.ok()) return sum.error();
  return VerifySum(feed, *sum, version, signature);
}

// A file that cannot be read returns its own error before the signature is looked at.
Status VerifyGuardSetup(const Feed& feed, const std::string& path, std::string_view version,
                        std::string_view signature) {
  auto sum = fileSum(path);
  if (!sum.ok()) return sum.error();
  return verifyMessage(feed, GuardSetupMessage(feed.edition.UpdatePrefix, version, *sum),
                       signature);
}

}  // namespace tw::update

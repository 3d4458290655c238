/*
 * Seals short texts with AES-256-GCM into one printable token and opens them again. The raw bytes
 * are nonce, ciphertext and tag in that order, and open cuts them apart by the same two sizes that
 * seal used to lay them out. SealDest and OpenDest wrap this for log lines and turn a missing
 * cipher into an empty text or "-".
 */
#include "guardsvc/logcipher.h"

#include <openssl/evp.h>

#include "util/base64.h"
#include "util/random.h"
#include "util/text.h"

namespace tw::guardsvc {

namespace {

constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;

// Frees the context on every way out of seal and open. The pointer may be null when allocation
// failed, so both test it before use; copying is barred because two owners would free it twice.
struct CipherCtx {
  CipherCtx() : ctx(EVP_CIPHER_CTX_new()) {}
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  EVP_CIPHER_CTX* ctx;
};

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) {
  return reinterpret_cast<unsigned char*>(s.data());
}

}  // namespace

std::unique_ptr<LogCipher> LogCipher::Make(std::string_view key) {
  if (key.size() != kLogKeySize) return nullptr;
  return std::unique_ptr<LogCipher>(new LogCipher(std::string(key)));
}

std::string LogCipher::seal(std::string_view plain) const {
  // The random source stops the program rather than fail, so every nonce is fresh.
  const std::string nonce = randomBytes(kNonce);
  CipherCtx c;
  std::string out = nonce;
  // Sized up front because OpenSSL writes straight into the string. GCM adds no padding: 20 plain
  // bytes give 12 + 20 + 16 = 48 raw bytes, which are 64 Base64 characters.
  out.resize(kNonce + plain.size() + kTag);
  int len = 0, tail = 0;
  if (!c.ctx ||
      EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, bytes(key_), bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(c.ctx, bytes(out) + kNonce, &len, bytes(plain), int(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, bytes(out) + kNonce + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, int(kTag),
                          bytes(out) + kNonce + len + tail) != 1)
    return {};
  return std::string(kSealedPrefix) + base64::encode(out, base64::Alphabet::Standard, false);
}

std::optional<std::string> LogCipher::open(std::string_view sealed) const {
  // Exactly 28 bytes are accepted: that is the sealed form of an empty text.
  if (sealed.size() < kNonce + kTag) return std::nullopt;
  const std::string_view nonce = sealed.substr(0, kNonce);
  const std::string_view body = sealed.substr(kNonce, sealed.size() - kNonce - kTag);
  std::string tag(sealed.substr(sealed.size() - kTag));
  CipherCtx c;
  std::string plain(body.size(), '\0');
  int len = 0, tail = 0;
  // The tag has to be set before the final call, which is what checks it. Until that call succeeds
  // the bytes in plain are unverified, so a failure returns none of them.
  if (!c.ctx ||
      EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, bytes(key_), bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(c.ctx, bytes(plain), &len, bytes(body), int(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, int(kTag), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, bytes(plain) + len, &tail) != 1)
    return std::nullopt;
  plain.resize(size_t(len) + size_t(tail));
  return plain;
}

std::string SealDest(const LogCipher* cipher, std::string_view dest) {
  if (!cipher || dest.empty() || dest == "-") return {};
  return cipher->seal(dest);
}

std::string OpenDest(const LogCipher* cipher, std::string_view sealed) {
  if (startsWith(sealed, kSealedPrefix)) sealed.remove_prefix(kSealedPrefix.size());
  auto raw = base64::decode(sealed, base64::Alphabet::Standard, false, true);
  if (!cipher || !raw || raw->size() < kNonce) return "-";
  return cipher->open(*raw).value_or("-");
}

}  // namespace tw::guardsvc

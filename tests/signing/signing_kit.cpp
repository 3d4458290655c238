/*
 * Makes Ed25519 keys and signatures with OpenSSL and packs signed data into JSON envelopes. Keys
 * travel as raw 32-byte strings and become an OpenSSL key object only inside a call, which frees
 * it on return. Sign is the base of Envelope, and both key-reading paths end in FromPrivateKey, so
 * one length check covers them all.
 */
#include "signing/signing_kit.h"

#include <openssl/evp.h>

#include <memory>

#include "ojson/ojson.h"
#include "util/base64.h"
#include "util/random.h"
#include "util/text.h"

namespace tw::signing {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The length is checked first to give a wrong-sized key its own message, apart from a refusal by
// OpenSSL.
Result<Key> privateKeyOf(std::string_view seed) {
  if (seed.size() != 32) return Error("закрытый ключ Ed25519 должен занимать 32 байта");
  Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(seed), seed.size()));
  if (!key) return Error("OpenSSL не принял закрытый ключ Ed25519");
  return key;
}

}  // namespace

std::string KeyPair::publicKeyBase64() const {
  return base64::encode(publicKey);
}
std::string KeyPair::privateKeyBase64() const {
  return base64::encode(privateKey);
}

KeyPair NewKeyPair() {
  // Every 32-byte seed is a valid Ed25519 private key.
  auto pair = FromPrivateKey(randomBytes(32));
  // The value is taken without a check, which holds only as long as exactly 32 bytes are passed
  // in.
  return std::move(pair).value();
}

// The public key is derived from the seed, never supplied, so the two halves always belong
// together.
Result<KeyPair> FromPrivateKey(std::string_view privateKey) {
  auto key = privateKeyOf(privateKey);
  if (!key.ok()) return key.error();
  std::string pub(32, '\0');
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key->get(), reinterpret_cast<unsigned char*>(pub.data()), &len) !=
          1 ||
      len != 32)
    return Error("OpenSSL не выдал открытый ключ Ed25519");
  return KeyPair{std::string(privateKey), std::move(pub)};
}

// Two different failures are possible: text that is not Base64, and Base64 of a key with the wrong
// length, which FromPrivateKey reports.
Result<KeyPair> FromKeyText(std::string_view text) {
  auto seed = base64::decode(trimView(text));
  if (!seed) return Error("ключ не в Base64");
  return FromPrivateKey(*seed);
}

Result<std::string> Sign(std::string_view data, std::string_view prefix,
                         std::string_view privateKey) {
  auto key = privateKeyOf(privateKey);
  if (!key.ok()) return key.error();
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  // Prefix and data are joined with nothing between them, so a separator such as a line break must
  // be part of the prefix.
  std::string message = std::string(prefix) + std::string(data);
  std::string sig(64, '\0');
  size_t len = sig.size();
  // Ed25519 takes no separate digest, hence the null arguments, and OpenSSL signs with it only in
  // one call over the whole message.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, bytes(message),
                     message.size()) != 1 ||
      len != 64)
    return Error("OpenSSL не подписал данные");
  return sig;
}

Result<std::string> Envelope(std::string_view payload, std::string_view prefix,
                             std::string_view privateKey) {
  auto sig = Sign(payload, prefix, privateKey);
  if (!sig.ok()) return sig.error();
  return EnvelopeOf(base64::encode(payload), base64::encode(*sig));
}

std::string EnvelopeOf(std::string_view payloadBase64, std::string_view sigBase64) {
  ojson::Ordered env{{"payload", payloadBase64}, {"sig", sigBase64}};
  // The ordered object keeps "payload" before "sig"; a failed encoding gives an empty string.
  return ojson::Encode(env).valueOr("");
}

}  // namespace tw::signing

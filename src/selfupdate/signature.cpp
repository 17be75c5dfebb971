/*
 * Checks ECDSA signatures and computes SHA-256 through OpenSSL's EVP interface. readPublicKey
 * turns PEM text into an owned key and accepts only EC keys. VerifySignature bounds the key and
 * signature sizes, then runs the data through a digest-verify context; VerifyReleaseSignature
 * supplies the key from endpoints. Sha256 keeps its digest context behind a private State,
 * HexDigest finalises it, and Sha256Hex is the one-shot form.
 */
#include "selfupdate/signature.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "endpoints/endpoints.h"

namespace quorlan::selfupdate {

namespace {

// Deleters let unique_ptr release keys and digest contexts with OpenSSL's own free functions on
// every return path.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

Result<KeyPtr> readPublicKey(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return Fail("release key: out of memory");
  KeyPtr key(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
  // The BIO is freed whether or not a key was read.
  BIO_free(bio);
  if (!key) return Fail("release key is not a PEM public key");
  // Non-EC keys, such as RSA, stop here.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return Fail("release key is not an ECDSA key");
  return key;
}

// Each byte becomes two lowercase digits, high nibble first: 0xA7 gives "a7".
std::string hex(const unsigned char* bytes, unsigned int n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

}  // namespace

Result<void> VerifySignature(std::string_view publicKeyPEM, std::string_view data, std::string_view signature) {
  // A key above 64 KiB is refused before parsing, with the same message as unparsable PEM.
  if (publicKeyPEM.size() > (64 << 10)) return Fail("release key is not a PEM public key");
  auto key = readPublicKey(publicKeyPEM);
  if (!key) return Fail(key.error());
  // An empty or oversized signature is refused without calling OpenSSL.
  if (signature.empty() || signature.size() > static_cast<size_t>(kSignatureMax)) {
    return Fail("bad signature");
  }
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return Fail("signature check: out of memory");
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key->get()) != 1 ||
      EVP_DigestVerifyUpdate(ctx.get(), data.data(), data.size()) != 1) {
    return Fail("signature check failed");
  }
  const int ok = EVP_DigestVerifyFinal(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                       signature.size());
  // DigestVerifyFinal returns 1 for valid, 0 for a mismatch and negative for errors; anything but
  // 1 is reported as a bad signature.
  if (ok != 1) return Fail("bad signature");
  return {};
}

Result<void> VerifyReleaseSignature(std::string_view data, std::string_view signature) {
  return VerifySignature(endpoints::ReleaseKeyPEM(), data, signature);
}

struct Sha256::State {
  MdCtxPtr ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // A constructor has no error result, so a context that cannot be made or initialised aborts the
  // process.
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() = default;

void Sha256::Update(std::string_view chunk) {
  if (EVP_DigestUpdate(state_->ctx.get(), chunk.data(), chunk.size()) != 1) std::abort();
}

// Finalises the context; for SHA-256 n is 32, giving 64 characters.
std::string Sha256::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(state_->ctx.get(), digest, &n) != 1) std::abort();
  return hex(digest, n);
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.HexDigest();
}

}  // namespace quorlan::selfupdate

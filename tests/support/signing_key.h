// A throw-away ECDSA P-256 key pair for tests of signed releases: signs
// bytes as `openssl dgst -sha256 -sign` does (DER), and writes the PEM files
// the endpoints record ("release_key") and the shell installers read.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorlan::testing {

class SigningKey {
 public:
  SigningKey() : key_(EVP_EC_gen("P-256")) {
    if (key_ == nullptr) throw std::runtime_error("cannot make a P-256 key");
  }
  ~SigningKey() { EVP_PKEY_free(key_); }
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  std::string PublicPEM() const { return pem(false); }
  std::string PrivatePEM() const { return pem(true); }

  // The DER signature of SHA-256 over `data`.
  std::string Sign(std::string_view data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t n = 0;
    std::string sig;
    if (ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_) == 1 &&
        EVP_DigestSign(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1) {
      sig.resize(n);
      if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                         reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
        n = 0;
      }
      sig.resize(n);
    }
    EVP_MD_CTX_free(ctx);
    if (sig.empty()) throw std::runtime_error("cannot sign");
    return sig;
  }

  // Writes the public (or private) PEM to `path` and returns the path.
  std::string WritePublic(const std::string& path) const { return write(path, PublicPEM()); }
  std::string WritePrivate(const std::string& path) const { return write(path, PrivatePEM()); }

 private:
  std::string pem(bool priv) const {
    BIO* bio = BIO_new(BIO_s_mem());
    const int ok = priv ? PEM_write_bio_PrivateKey(bio, key_, nullptr, nullptr, 0, nullptr, nullptr)
                        : PEM_write_bio_PUBKEY(bio, key_);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    std::string out = ok == 1 && len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
    BIO_free(bio);
    return out;
  }
  static std::string write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  }

  EVP_PKEY* key_;
};

}  // namespace quorlan::testing

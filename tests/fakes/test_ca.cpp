/*
 * Builds a two-level certificate chain with OpenSSL when constructed: a self-signed CA and a
 * server certificate signed by the CA's key, each with a fresh P-256 key and SHA-256 signatures.
 * Both certificates and the server key are written as PEM into a new directory made by mkdtemp.
 * The paths stay valid for the object's lifetime, and the destructor removes the directory.
 */
#include "fakes/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace quorlan::fakes {

namespace {

EVP_PKEY* newKey() {
  // A null key is turned into an exception, so the code below never gets a null key.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("test CA: key generation failed");
  return key;
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Giving both issuer and subject lets the "hash" and "keyid" values be worked out from their
  // keys. X509_add_ext stores its own copy, so the local extension is freed.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("test CA: bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* newCert(EVP_PKEY* key, const std::string& cn, X509* issuer) {
  X509* cert = X509_new();
  // Version field 2 is X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 8-byte serial positive when encoded as an integer.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // The certificate is valid from one hour in the past to one day ahead, so small clock
  // differences do not reject it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  // With no issuer, the certificate names itself as issuer and is therefore self-signed.
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  return cert;
}

void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("test CA: cannot write " + path);
  if (cert != nullptr) PEM_write_X509(f, cert);
  // The key is written without encryption; each call below passes only one of cert or key, giving
  // one object per file.
  if (key != nullptr) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

}  // namespace

TestCA::TestCA(std::vector<std::string> extraNames, bool subjectAltName) {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorlan-ca-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, which is why the buffer itself is passed.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("test CA: mkdtemp failed");
  dir_ = pattern;
  caFile_ = dir_ + "/ca.pem";
  certFile_ = dir_ + "/server.pem";
  keyFile_ = dir_ + "/server.key";

  EVP_PKEY* caKey = newKey();
  X509* ca = newCert(caKey, "quorlan test CA", nullptr);
  addExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  addExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  // The CA's subject key identifier must exist before the leaf's "keyid" authority identifier can
  // copy it.
  addExt(ca, ca, NID_subject_key_identifier, "hash");
  X509_sign(ca, caKey, EVP_sha256());

  EVP_PKEY* key = newKey();
  X509* leaf = newCert(key, "localhost", ca);
  std::string san = "DNS:localhost,IP:127.0.0.1";
  for (const auto& n : extraNames) san += ",DNS:" + n;
  if (subjectAltName) addExt(leaf, ca, NID_subject_alt_name, san);
  addExt(leaf, ca, NID_basic_constraints, "critical,CA:FALSE");
  addExt(leaf, ca, NID_ext_key_usage, "serverAuth");
  addExt(leaf, ca, NID_authority_key_identifier, "keyid");
  // The leaf is signed with the CA's key, not its own.
  X509_sign(leaf, caKey, EVP_sha256());

  writePem(caFile_, ca, nullptr);
  writePem(certFile_, leaf, nullptr);
  writePem(keyFile_, nullptr, key);
  X509_free(leaf);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);
}

TestCA::~TestCA() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace quorlan::fakes

// Release signatures and digests. The release storage signs its manifest
// (version.json.sig) and the server release's sums (SHA256SUMS.sig) with an
// ECDSA P-256 key over SHA-256 of the file's exact bytes; the signature is
// the DER form `openssl dgst -sha256 -sign` writes, so shell installers can
// check the same files with the openssl command.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorlan::selfupdate {

// Largest signature file read (a DER ECDSA P-256 signature is at most 72 bytes).
inline constexpr int64_t kSignatureMax = 1024;

// Checks `signature` over `data` against the PEM public key `publicKeyPEM`.
Result<void> VerifySignature(std::string_view publicKeyPEM, std::string_view data, std::string_view signature);

// The same against the release key in force (the build's, or the one the
// endpoints file names).
Result<void> VerifyReleaseSignature(std::string_view data, std::string_view signature);

// SHA-256 over data given piece by piece.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view chunk);
  // The digest as 64 lowercase hexadecimal characters; ends the hashing.
  std::string HexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string Sha256Hex(std::string_view data);

}  // namespace quorlan::selfupdate

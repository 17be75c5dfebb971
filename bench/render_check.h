// What the rendering benchmarks share: the router's TUN options of the
// benchmark plan, and digests of rendered configurations with the recorded
// reference (bench/render_digests.txt, made by bench_render_digest), so a
// benchmark refuses to report a figure for output that changed.
#pragma once

#include <openssl/evp.h>

#include <fstream>
#include <string>
#include <string_view>

#include "mihomo/mihomo.h"

namespace quorlan::bench {

inline void RouterTUNOptions(mihomo::Options& opt) {
  opt.Mode = "tun";
  opt.DNSHijack = true;
  opt.BTDirect = true;
  opt.ControllerPort = 9090;
  opt.ControllerSecret = "0123456789abcdef0123456789abcdef";
  opt.Sniffer = "on";
  opt.DNSMode = "fake-ip";
  opt.ECS = "202.96.128.0/24";
}

// SHA-256 of `bytes` in lowercase hexadecimal.
inline std::string Digest(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; i++) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// The recorded digest of rendering `name` ("bench-plan/router-tun"), or ""
// when the reference file has none.
inline std::string ReferenceDigest(const std::string& name) {
  std::ifstream in(std::string(QUORLAN_SOURCE_DIR) + "/bench/render_digests.txt");
  std::string key, digest;
  while (in >> key >> digest) {
    if (key == name) return digest;
  }
  return "";
}

}  // namespace quorlan::bench

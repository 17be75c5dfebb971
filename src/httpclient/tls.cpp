/*
 * Builds shared OpenSSL client contexts and sets up the peer-name checks of each TLS connection.
 * TlsConfig::Impl::Get fetches a context lazily, and shared() keeps one context per (caFile,
 * tls12Min) pair for the life of the process, so configs with equal options use the same SSL_CTX.
 * SetPeerName sets SNI and the expected name or address on an SSL, which only matters before its
 * handshake. HandshakeFailure turns a failed handshake into a message.
 */
#include "httpclient/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <map>
#include <string>
#include <utility>

#include "httpclient/url.h"
#include "logx/log.h"

namespace quorlan::httpclient {

namespace ssl = boost::asio::ssl;

TlsConfig::TlsConfig(TlsOptions options) : impl_(std::make_unique<Impl>()) { impl_->options = std::move(options); }
TlsConfig::~TlsConfig() = default;

namespace {

std::shared_ptr<ssl::context> build(const TlsOptions& options) {
  auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = c->native_handle();
  SSL_CTX_set_options(native, SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  if (options.tls12Min) SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // A missing system store only produces a warning. Peer verification stays on, so trust then
  // rests on the roots from caFile.
  if (SSL_CTX_set_default_verify_paths(native) != 1) {
    ERR_clear_error();
    logx::Warnf("TLS: the system's trusted roots cannot be loaded");
  }
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  if (!options.caFile.empty()) {
    X509_STORE* store = SSL_CTX_get_cert_store(native);
    if (BIO* bio = BIO_new_file(options.caFile.c_str(), "r")) {
      // Reads certificates until PEM_read fails, which also happens at end of file. That failure
      // leaves an entry on the error queue, which is cleared below.
      while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
      }
      BIO_free(bio);
    } else {
      logx::Warnf("extra trusted roots {}: cannot be read", options.caFile);
    }
    ERR_clear_error();
  }
  return c;
}

std::shared_ptr<ssl::context> shared(const TlsOptions& options) {
  static std::mutex mu;
  // Never deleted, so the cached contexts stay alive until the process exits.
  static auto* contexts = new std::map<std::pair<std::string, bool>, std::shared_ptr<ssl::context>>();
  std::lock_guard lock(mu);
  auto& slot = (*contexts)[{options.caFile, options.tls12Min}];
  if (!slot) slot = build(options);
  return slot;
}

}  // namespace

Result<ssl::context*> TlsConfig::Impl::Get() {
  std::lock_guard lock(mu);
  // The pointer is cached in the Impl, so later calls skip the global map and its lock.
  if (!ctx) ctx = shared(options);
  return ctx.get();
}

Result<void> SetPeerName(SSL* ssl, const std::string& urlHost) {
  if (IsIPLiteral(urlHost)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), urlHost.c_str()) != 1) {
      return Fail("TLS: bad peer address");
    }
    return {};
  }
  // "example.com." names the same host; certificates and SNI carry no dot.
  std::string host = urlHost;
  // Only one trailing dot is removed, and a host of just "." is left unchanged.
  if (host.size() > 1 && host.back() == '.') host.pop_back();
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
    ERR_clear_error();
    return Fail("TLS: bad peer name");
  }
  // The name must stand in subjectAltName; a common name alone is not enough.
  X509_VERIFY_PARAM_set_hostflags(SSL_get0_param(ssl),
                                  X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  return {};
}

std::string HandshakeFailure(SSL* ssl, const boost::system::error_code& ec) {
  long verify = SSL_get_verify_result(ssl);
  ERR_clear_error();
  // A failed certificate check is reported ahead of the transport error, whatever ec holds.
  if (verify != X509_V_OK) return fmt::format("SSL certificate problem: {}", X509_verify_cert_error_string(verify));
  if (ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated) {
    return "TLS handshake failed: the peer closed the connection";
  }
  return fmt::format("TLS handshake failed: {}", ec.message());
}

}  // namespace quorlan::httpclient

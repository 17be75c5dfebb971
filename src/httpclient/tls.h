// The OpenSSL side of TLS connections: the shared client context (system
// roots, extra roots, minimum version) and the texts of handshake failures.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <mutex>
#include <openssl/ssl.h>
#include <optional>

#include "base/error.h"
#include "httpclient/dial.h"

namespace quorlan::httpclient {

struct TlsConfig::Impl {
  TlsOptions options;
  std::mutex mu;
  std::shared_ptr<boost::asio::ssl::context> ctx;

  // The context, built on first use. Contexts are shared by every TlsConfig
  // with the same options for the life of the process, so the trusted roots
  // are read once, not per transport (a DoH query makes one each time).
  Result<boost::asio::ssl::context*> Get();
};

// Names the peer for verification (and SNI for names, not for IP literals):
// names are matched against subjectAltName only, without a trailing dot.
Result<void> SetPeerName(SSL* ssl, const std::string& urlHost);

// "SSL certificate problem: <why>" when the peer's certificate was refused,
// otherwise the handshake's own failure.
std::string HandshakeFailure(SSL* ssl, const boost::system::error_code& ec);

}  // namespace quorlan::httpclient

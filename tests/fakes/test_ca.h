// A throw-away certificate authority made at run time: a CA certificate and a
// server certificate for localhost, 127.0.0.1 and any extra names, written as
// PEM files into a private temporary directory removed with the object.
#pragma once

#include <string>
#include <vector>

namespace quorlan::fakes {

class TestCA {
 public:
  // Without `subjectAltName` the server certificate names localhost in its
  // common name only (which clients must refuse).
  explicit TestCA(std::vector<std::string> extraNames = {}, bool subjectAltName = true);
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const std::string& CAFile() const { return caFile_; }      // trust this in clients
  const std::string& CertFile() const { return certFile_; }  // server certificate (PEM)
  const std::string& KeyFile() const { return keyFile_; }    // server key (PEM)
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_, caFile_, certFile_, keyFile_;
};

}  // namespace quorlan::fakes

#pragma once
// A self-signed certificate for 127.0.0.1 and "localhost", made when a test or the demo starts, so
// that fake services speak real TLS and clients verify it against exactly this certificate.

#include <filesystem>
#include <string>

namespace sim {

class TestCertificate {
 public:
  // Makes a fresh P-256 key and a certificate valid for a day; writes the certificate as a PEM
  // file into a new private temporary folder (removed by the destructor).
  TestCertificate();
  ~TestCertificate();
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;

  const std::string& certificate_pem() const { return _cert_pem; }
  const std::string& private_key_pem() const { return _key_pem; }
  // The certificate as a CA bundle file for clients (the `ca_bundle` setting).
  const std::filesystem::path& ca_file() const { return _ca_file; }

 private:
  std::string _cert_pem;
  std::string _key_pem;
  std::filesystem::path _folder;
  std::filesystem::path _ca_file;
};

}  // namespace sim

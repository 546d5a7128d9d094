/*
 * Builds a self-signed P-256 certificate with OpenSSL, keeps certificate and key as PEM strings,
 * and writes the certificate alone to a CA file in a temporary folder. The constructor does all
 * the work in sequence, and a failed check ends it with an exception. The destructor removes the
 * folder, so the CA file's path is valid only while the object lives.
 */
#include "sim/http/certificate.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>

namespace sim {

namespace {

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("making the test certificate failed: ") + what);
}

// The writer must return 1 on success. The text is copied out because the data pointer belongs to
// the BIO, which is freed on return.
std::string to_pem(const std::function<int(BIO*)>& write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  check(bio != nullptr && write(bio.get()) == 1, "PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

TestCertificate::TestCertificate() {
  PKeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");

  X509Ptr cert(X509_new());
  check(cert != nullptr, "certificate");
  // Version numbers count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(std::rand() & 0x7FFFFFFF) + 1);
  // Starting an hour in the past tolerates clocks that differ slightly.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // Clients match the host they dialled against the alternative names, so the IP address needs its
  // own IP entry.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"}}) {
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    check(ext != nullptr && X509_add_ext(cert.get(), ext.get(), -1) == 1, "extension");
  }
  // Signing comes last because the signature covers every field set above; it returns the
  // signature's length, hence the test for more than 0.
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");

  _cert_pem = to_pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
  _key_pem = to_pem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });

  std::string pattern = (std::filesystem::temp_directory_path() / "tavo-cert-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real path afterwards.
  check(::mkdtemp(pattern.data()) != nullptr, "temporary folder");
  _folder = pattern;
  _ca_file = _folder / "ca.pem";
  std::ofstream out(_ca_file);
  out << _cert_pem;
  check(static_cast<bool>(out.flush()), "CA file");
}

TestCertificate::~TestCertificate() {
  std::error_code ec;
  std::filesystem::remove_all(_folder, ec);
}

}  // namespace sim

/*
 * Creates a throwaway certificate authority and issues server certificates from it, using OpenSSL.
 * The constructor makes a self-signed root, keeps it and its key as PEM text, and writes the
 * certificate to a fresh temporary folder that the destructor removes. issue_server() reads the
 * root back from that text, so it leaves the object unchanged. Failed checks throw
 * std::runtime_error.
 */
#include "oriel_standin/test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>

namespace oriel_standin {
namespace {

// One deleter with an overload for each OpenSSL type, so that the smart pointers below also free
// their objects when check() throws.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation failed");
  return key;
}

std::string to_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM write failed");
  char* data = nullptr;
  // data points into memory that the BIO owns, so the text is copied into the returned string
  // before bio goes away.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string key_to_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM write failed");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

Key key_from_pem(const std::string& pem) {
  // This BIO reads straight from the string without copying it, so pem has to outlive it.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  check(key != nullptr, "PEM read failed");
  return key;
}

Cert cert_from_pem(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  check(cert != nullptr, "PEM read failed");
  return cert;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies what short values refer to: "hash" is computed from the subject's key,
  // and "keyid" is taken from the issuer's key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  check(ext != nullptr, "extension failed");
  // X509_add_ext stores its own copy, so ext still owns and frees the original.
  check(X509_add_ext(cert, ext.get(), -1) == 1, "extension failed");
}

Cert new_cert(EVP_PKEY* key, const std::string& common_name) {
  static std::atomic<long> serial{1};
  Cert cert(X509_new());
  check(cert != nullptr, "certificate allocation failed");
  // Version numbers start at zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  // The time keeps serials from repeating between runs, and the counter separates certificates
  // made within the same second.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial.fetch_add(1) + static_cast<long>(::time(nullptr)));
  // Starting an hour back tolerates a client clock that runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  return cert;
}

}  // namespace

TestCa::TestCa(std::string common_name) {
  Key key = new_key();
  Cert cert = new_cert(key.get(), common_name);
  // Issuer and subject are the same name, which makes this a root. Extensions must be added before
  // signing, because the signature covers them.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  add_extension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing failed");
  ca_pem_ = to_pem(cert.get());
  ca_key_pem_ = key_to_pem(key.get());

  std::string pattern = (std::filesystem::temp_directory_path() / "oriel-standin-XXXXXX").string();
  // mkdtemp replaces the X characters inside the string itself, so pattern holds the real folder
  // name afterwards.
  check(::mkdtemp(pattern.data()) != nullptr, "temporary folder failed");
  dir_ = pattern;
  ca_file_ = dir_ / "ca.pem";
  // The temporary stream closes at the end of this statement, so the file is written out before
  // the constructor returns.
  std::ofstream(ca_file_) << ca_pem_;
}

TestCa::~TestCa() {
  std::error_code ignored;
  // The overload with an error code is used because a destructor must not throw.
  std::filesystem::remove_all(dir_, ignored);
}

ServerIdentity TestCa::issue_server(const std::vector<std::string>& names) const {
  Key ca_key = key_from_pem(ca_key_pem_);
  Cert ca_cert = cert_from_pem(ca_pem_);
  Key key = new_key();
  Cert cert = new_cert(key.get(), names.empty() ? "server" : names.front());
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get()));
  std::string alt;
  for (const auto& n : names) {
    boost::system::error_code not_ip;
    (void)boost::asio::ip::make_address(n, not_ip);
    if (!alt.empty()) alt += ",";
    alt += (not_ip ? "DNS:" : "IP:") + n;
  }
  if (!alt.empty()) add_extension(cert.get(), ca_cert.get(), NID_subject_alt_name, alt);
  add_extension(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth");
  // Depends on the subject key identifier that the constructor put into the root.
  add_extension(cert.get(), ca_cert.get(), NID_authority_key_identifier, "keyid");
  check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "signing failed");
  return {to_pem(cert.get()), key_to_pem(key.get())};
}

}  // namespace oriel_standin

#pragma once
// A certificate authority made at test time with OpenSSL: a self-signed root and server
// certificates it issues for loopback names, in PEM. The root is also written to a file, so
// a client can take it as its CA bundle.

#include <filesystem>
#include <string>
#include <vector>

namespace oriel_standin {

// A server's certificate chain and private key, PEM.
struct ServerIdentity {
  std::string certificate_pem;
  std::string private_key_pem;
};

class TestCa {
 public:
  // A new root (EC P-256, valid from an hour ago for two days) named `common_name`; its PEM
  // is written to a fresh file under the system's temporary folder. Throws on failure.
  explicit TestCa(std::string common_name = "oriel stand-in test CA");
  ~TestCa();  // removes the file
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // A server certificate for `names`: IP literals become IP addresses, anything else a DNS
  // name, in the subject alternative names. Throws on failure.
  ServerIdentity issue_server(const std::vector<std::string>& names) const;

  const std::string& ca_pem() const { return ca_pem_; }
  // The file holding ca_pem(); lives as long as this object.
  const std::filesystem::path& ca_file() const { return ca_file_; }

 private:
  struct Keys;
  std::string ca_pem_;
  std::string ca_key_pem_;
  std::filesystem::path dir_;
  std::filesystem::path ca_file_;
};

}  // namespace oriel_standin

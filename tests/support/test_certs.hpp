// Certificates for the test servers, made with the openssl CLI at test time.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

struct TestCertificates {
  std::filesystem::path ca;           // the test CA, which clients are told to trust
  std::filesystem::path server_cert;  // signed by the CA for the given names
  std::filesystem::path server_key;
  std::filesystem::path rogue_cert;   // self-signed for 127.0.0.1: trusted by nobody
  std::filesystem::path rogue_key;
};

// Writes a CA, a server certificate signed by it for `subject_alt_names` (openssl's
// subjectAltName syntax) and a self-signed rogue certificate into `dir`. Throws when openssl
// fails.
TestCertificates make_test_certificates(const std::filesystem::path& dir,
                                        const std::string& subject_alt_names = "IP:127.0.0.1,DNS:localhost");

}  // namespace testsupport

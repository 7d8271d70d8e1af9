/*
 * Runs the openssl command line step by step, each step leaving its files in the given folder for
 * the next. The order matters: signing the server certificate needs the CA, its key and the
 * request on disk.
 */
#include "test_certs.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace testsupport {
namespace {

void run(const std::string& command) {
  // The output is dropped, so the exception carries the command that failed.
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& dir, const std::string& subject_alt_names) {
  TestCertificates c{dir / "ca.pem", dir / "server.pem", dir / "server.key", dir / "rogue.pem", dir / "rogue.key"};
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  run("openssl req -x509" + ec + " -keyout " + quoted(dir / "ca.key") + " -out " + quoted(c.ca) +
      " -days 2 -subj '/CN=Tavrinco Test CA' -addext 'basicConstraints=critical,CA:TRUE'"
      " -addext 'keyUsage=critical,keyCertSign,cRLSign'");
  run("openssl req" + ec + " -keyout " + quoted(c.server_key) + " -out " + quoted(dir / "server.csr") +
      " -subj '/CN=127.0.0.1'");
  {
    // The block closes the stream, so the extensions are on disk before openssl reads them.
    std::ofstream ext(dir / "server.ext");
    ext << "subjectAltName=" << subject_alt_names
        << "\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n";
  }
  run("openssl x509 -req -in " + quoted(dir / "server.csr") + " -CA " + quoted(c.ca) + " -CAkey " +
      quoted(dir / "ca.key") + " -CAcreateserial -out " + quoted(c.server_cert) + " -days 2 -extfile " +
      quoted(dir / "server.ext"));
  // Names the same address as the server certificate, so that a client's refusal comes from the
  // missing trust and not from the name.
  run("openssl req -x509" + ec + " -keyout " + quoted(c.rogue_key) + " -out " + quoted(c.rogue_cert) +
      " -days 2 -subj '/CN=127.0.0.1' -addext 'subjectAltName=IP:127.0.0.1'");
  return c;
}

}  // namespace testsupport

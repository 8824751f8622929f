#pragma once

// Certificates and PKCS#12 containers made at run time with the openssl tool.

#include <string>
#include <vector>

#include "test_util.h"
#include "testing/temp_dir.h"

namespace CryptTest {

struct Identity {
  bool ok = false;
  std::string keyPem;                      // private key file
  std::vector<unsigned char> certificate;  // DER
  std::vector<unsigned char> container;    // PKCS#12 (DER) with `password`
  std::string password;
  std::string sha1;                        // hex thumbprint from the tool
};

inline Identity MakeIdentity(const Testing::TempDir& dir, const std::string& name, const std::string& password,
                             const std::string& keyType = "rsa:2048", bool legacy = false) {
  Identity id;
  id.password = password;
  const std::string key = dir.Join(name + ".key"), pem = dir.Join(name + ".pem"), der = dir.Join(name + ".der"),
                    p12 = dir.Join(name + ".p12"), fp = dir.Join(name + ".fp");
  if (Testing::RunShell("openssl req -x509 -newkey " + keyType + " -nodes -keyout " + key + " -out " + pem +
                        " -days 30 -subj /CN=" + name + " 2>/dev/null") != 0)
    return id;
  if (Testing::RunShell("openssl x509 -in " + pem + " -outform DER -out " + der) != 0) return id;
  if (Testing::RunShell("openssl pkcs12 -export -inkey " + key + " -in " + pem + " -out " + p12 +
                        " -passout pass:'" + password + "'" + (legacy ? " -legacy" : "") + " 2>/dev/null") != 0)
    return id;
  if (Testing::RunShell("openssl x509 -in " + pem + " -noout -fingerprint -sha1 > " + fp) != 0) return id;
  std::string text = ReadText(fp);
  for (char c : text.substr(text.find('=') + 1))
    if (std::isxdigit(static_cast<unsigned char>(c))) id.sha1.push_back(static_cast<char>(std::tolower(c)));
  id.keyPem = key;
  id.certificate = ReadFile(der);
  id.container = ReadFile(p12);
  id.ok = !id.certificate.empty() && !id.container.empty();
  return id;
}

}  // namespace CryptTest

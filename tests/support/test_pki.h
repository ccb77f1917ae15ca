// A throwaway certificate authority made at test time, with one server certificate for
// 127.0.0.1 and localhost, written as PEM files into a folder.
#pragma once

#include <string>

namespace tl::test {

struct TestPki {
  std::string caFile;    // the authority's certificate: what SSL_CERT_FILE points at
  std::string certFile;  // the server's certificate, signed by the authority
  std::string keyFile;   // the server's private key

  // Makes a fresh authority and server certificate in `dir`. `commonName` names the server
  // certificate's subject; its alternative names are always DNS:localhost and IP:127.0.0.1.
  static TestPki create(const std::string& dir, const std::string& commonName = "localhost");
};

}  // namespace tl::test

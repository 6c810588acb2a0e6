// TLS settings of a client and their application to one libcurl transfer.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "http/curl_api.h"

namespace kedo::http {

// How the peers of https requests are verified and what the client shows them. Empty fields
// leave libcurl's defaults, except that the machine's roots (SSL_CERT_FILE and SSL_CERT_DIR of
// the run, in `machineRoots`), when given, replace the built-in trusted roots as they do for
// other clients on the machine.
// The machine's trust roots (SSL_CERT_FILE, SSL_CERT_DIR): a client without roots of its own
// trusts these, each in place of libcurl's built-in default of its kind. Empty: that default.
struct TrustRoots {
  std::string file;
  std::string dir;
};

struct TlsOptions {
  // Trusted roots of this client alone (a PEM file, a hashed directory). When either is set,
  // only these are trusted: neither libcurl's built-in roots nor `machineRoots`.
  std::string caFile;
  std::string caPath;
  // Client certificate and its key, both PEM; the key may also sit in the certificate file.
  std::string clientCert;
  std::string clientKey;
  // The name the server's certificate must carry and that is sent as SNI, when the address
  // reached is not that name (an IP address, a load balancer). The connection still goes to
  // the host of the URL.
  std::string serverName;
  // False turns every check of the server's certificate off.
  bool verify = true;
  // The roots trusted when caFile and caPath are empty. Not counted by Any().
  TrustRoots machineRoots;

  // Whether any field differs from the defaults.
  bool Any() const;
  // The file that holds the client's private key: clientKey, else clientCert (which then holds
  // the key too); empty without a client certificate.
  std::string KeyFile() const;
  // Checks that every file and directory named can be opened, so that a wrong path is reported
  // with its name before anything is sent, e.g. "Error loading CA file /x: No such file or
  // directory". A key without a certificate is refused too. No file's content is ever shown.
  Error CheckFiles() const;
};

// "Warning: <what> <path> is readable by group or others; chmod 600 it" when the file at `path`
// grants read access to its group or to others (followed through symbolic links); empty
// otherwise, also when the file cannot be checked (its use reports that).
std::string FileModeWarning(std::string_view what, const std::string& path);
// FileModeWarning of a client key ("client key").
std::string KeyModeWarning(const std::string& path);

// Applies `tls` to the easy handle `e` that is about to fetch `url` (already set as its URL).
// With a server name and an https URL, the URL's host is replaced by that name and the
// connection mapped back to the original host and port. Fails only when libcurl refuses an
// option; libcurl reports unreadable files and refused certificates when it connects.
Error ApplyTls(const CurlApi& api, CURL* e, const TlsOptions& tls, const std::string& url);

}  // namespace kedo::http

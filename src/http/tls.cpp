// TLS settings applied to libcurl transfers.
#include "http/tls.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/sprintf.h"
#include "http/url.h"

namespace kedo::http {
namespace {

// A regular file or directory that can be opened for reading; the operating system's reason
// otherwise.
Error checkReadable(std::string_view what, const std::string& path, bool directory) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return Error(Sprintf("Error loading %s %s: %s", what, path, std::strerror(errno)));
  struct stat st {};
  const bool statOk = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!statOk || (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))) {
    return Error(Sprintf("Error loading %s %s: %s", what, path,
                         directory ? "not a directory" : "not a regular file"));
  }
  return Error();
}

// The connect-to list of one mapping. libcurl keeps a pointer to the list, not a copy, and the
// mappings of a run are few (one per Consul address), so each list lives as long as the process.
curl_slist* connectToList(const CurlApi& api, const std::string& entry) {
  static std::mutex mu;
  static std::map<std::string, curl_slist*>* lists = new std::map<std::string, curl_slist*>();
  std::lock_guard<std::mutex> lock(mu);
  curl_slist*& list = (*lists)[entry];
  if (list == nullptr)
    list = api.slist_append(nullptr, entry.c_str());
  return list;
}

}  // namespace

bool TlsOptions::Any() const {
  return !caFile.empty() || !caPath.empty() || !clientCert.empty() || !clientKey.empty() ||
         !serverName.empty() || !verify;
}

std::string TlsOptions::KeyFile() const {
  if (clientCert.empty())
    return "";
  return clientKey.empty() ? clientCert : clientKey;
}

std::string FileModeWarning(std::string_view what, const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || (st.st_mode & 044) == 0)
    return "";
  return Sprintf("Warning: %s %s is readable by group or others; chmod 600 it", what, path);
}

std::string KeyModeWarning(const std::string& path) {
  return FileModeWarning("client key", path);
}

Error TlsOptions::CheckFiles() const {
  if (!caFile.empty()) {
    if (Error err = checkReadable("CA file", caFile, false))
      return err;
  }
  if (!caPath.empty()) {
    if (Error err = checkReadable("CA path", caPath, true))
      return err;
  }
  if (!clientKey.empty() && clientCert.empty())
    return Error("Error loading client key: a client key needs a client certificate");
  if (!clientCert.empty()) {
    if (Error err = checkReadable("client certificate", clientCert, false))
      return err;
  }
  if (!clientKey.empty()) {
    if (Error err = checkReadable("client key", clientKey, false))
      return err;
  }
  return Error();
}

Error ApplyTls(const CurlApi& api, CURL* e, const TlsOptions& tls, const std::string& url) {
  auto set = [&](CURLoption option, const std::string& value) {
    return api.easy_setopt(e, option, value.c_str()) == CURLE_OK;
  };
  bool ok = true;
  if (!tls.caFile.empty() || !tls.caPath.empty()) {
    // Only the roots given: an empty field turns libcurl's built-in default off as well.
    ok = ok && api.easy_setopt(e, CURLOPT_CAINFO,
                               tls.caFile.empty() ? nullptr : tls.caFile.c_str()) == CURLE_OK;
    ok = ok && api.easy_setopt(e, CURLOPT_CAPATH,
                               tls.caPath.empty() ? nullptr : tls.caPath.c_str()) == CURLE_OK;
  } else {
    // As with other clients on the machine, each variable replaces only its own default.
    if (!tls.machineRoots.file.empty())
      ok = ok && set(CURLOPT_CAINFO, tls.machineRoots.file);
    if (!tls.machineRoots.dir.empty())
      ok = ok && set(CURLOPT_CAPATH, tls.machineRoots.dir);
  }
  if (!tls.clientCert.empty()) {
    ok = ok && set(CURLOPT_SSLCERT, tls.clientCert);
    ok = ok && set(CURLOPT_SSLCERTTYPE, "PEM");
    ok = ok && set(CURLOPT_SSLKEY, tls.clientKey.empty() ? tls.clientCert : tls.clientKey);
    ok = ok && set(CURLOPT_SSLKEYTYPE, "PEM");
  }
  if (!tls.verify) {
    ok = ok && api.easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L) == CURLE_OK;
    ok = ok && api.easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L) == CURLE_OK;
  }
  if (!tls.serverName.empty() && url.rfind("https://", 0) == 0) {
    std::optional<UrlParts> parts = ParseURL(url);
    std::optional<std::string> named;
    if (parts && parts->host != tls.serverName)
      named = URLWithHost(url, tls.serverName);
    if (named) {
      // libcurl verifies and sends as SNI the host of the URL: the URL names the server, and the
      // connection is mapped back to the address that was asked for.
      const std::string entry =
          tls.serverName + ":" + parts->port + ":" + parts->host + ":" + parts->port;
      ok = ok && set(CURLOPT_URL, *named);
      ok = ok && api.easy_setopt(e, CURLOPT_CONNECT_TO, connectToList(api, entry)) == CURLE_OK;
    }
  }
  if (!ok)
    return Error("unable to apply the TLS settings");
  return Error();
}

}  // namespace kedo::http

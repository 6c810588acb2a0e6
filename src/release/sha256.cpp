// SHA-256 through libcrypto's digest interface, loaded at run time.
#include "release/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>

#include "base/dynlib.h"
#include "base/hex.h"
#include "fs/file.h"

namespace kedo::release {
namespace {

// Hashes a file in pieces of up to 64 KiB through function pointers bound from libcrypto, so
// memory use does not grow with the file. FileSha256 takes the table from loadCrypto, then creates
// a context, initialises it, updates it per piece and finalises it. Failures after that fall
// through to one shared cleanup.
struct CryptoApi {
  EVP_MD_CTX* (*ctx_new)();
  void (*ctx_free)(EVP_MD_CTX*);
  const EVP_MD* (*sha256)();
  int (*init)(EVP_MD_CTX*, const EVP_MD*, ENGINE*);
  int (*update)(EVP_MD_CTX*, const void*, size_t);
  int (*final)(EVP_MD_CTX*, unsigned char*, unsigned int*);
};

Result<const CryptoApi*> loadCrypto() {
  return LoadOnce<CryptoApi>("libcrypto.so.3", "libcrypto", [](DynLib& lib, CryptoApi& api) {
    lib.Bind("EVP_MD_CTX_new", api.ctx_new);
    lib.Bind("EVP_MD_CTX_free", api.ctx_free);
    lib.Bind("EVP_sha256", api.sha256);
    lib.Bind("EVP_DigestInit_ex", api.init);
    lib.Bind("EVP_DigestUpdate", api.update);
    lib.Bind("EVP_DigestFinal_ex", api.final);
    return lib.error();
  });
}

}  // namespace

Result<std::string> FileSha256(const std::string& path) {
  // Loaded before the file is opened, so a failure here leaves no descriptor to close.
  Result<const CryptoApi*> loaded = loadCrypto();
  if (!loaded.ok())
    return loaded.error();
  const CryptoApi& api = *loaded.value();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return fs::OsError("open", path, errno);
  EVP_MD_CTX* ctx = api.ctx_new();
  bool ok = ctx != nullptr && api.init(ctx, api.sha256(), nullptr) == 1;
  int readErr = 0;
  char buf[1 << 16];
  while (ok) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0) {
      // Saved at once, since the cleanup calls below may overwrite errno.
      readErr = errno;
      break;
    }
    if (got == 0)
      break;
    ok = api.update(ctx, buf, static_cast<size_t>(got)) == 1;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A read error leaves ok true, so readErr is tested too; a partly read file is never finalised.
  ok = ok && readErr == 0 && api.final(ctx, digest, &len) == 1;
  if (ctx != nullptr)
    api.ctx_free(ctx);
  ::close(fd);
  // Tested before ok, which is false here too, so the system's reason is reported.
  if (readErr != 0)
    return fs::OsError("read", path, readErr);
  if (!ok)
    return Error("sha256 " + path + ": digest failed");
  // SHA-256 sets len to 32, giving 64 digits.
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace kedo::release

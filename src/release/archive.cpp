// Untar: a checking pass over the whole archive, then a writing pass that never follows links.
#include "release/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/dynlib.h"
#include "base/path.h"
#include "base/sprintf.h"
#include "fs/file.h"

namespace kedo::release {
namespace {

// Unpacks a gzip-compressed tar stream below a target directory in two passes over the same
// seekable input. Untar loads libarchive into a table of function pointers, then a first TarReader
// decompresses everything while checkEntry turns each header into an Entry. When that pass ends
// without error, a second TarReader rewinds the stream and Writer creates the entries. The second
// pass takes names, kinds and modes from the checked list and only file content from the stream,
// so both passes must meet the entries in the same order.
struct ArchiveApi {
  archive* (*read_new)();
  int (*support_filter_gzip)(archive*);
  int (*support_format_tar)(archive*);
  int (*read_open)(archive*, void*, archive_open_callback*, archive_read_callback*,
                   archive_close_callback*);
  int (*next_header)(archive*, archive_entry**);
  la_ssize_t (*read_data)(archive*, void*, size_t);
  int (*read_free)(archive*);
  const char* (*error_string)(archive*);
  const char* (*entry_pathname)(archive_entry*);
  mode_t (*entry_filetype)(archive_entry*);
  mode_t (*entry_perm)(archive_entry*);
  const char* (*entry_symlink)(archive_entry*);
  const char* (*entry_hardlink)(archive_entry*);
  int (*filter_code)(archive*, int);
};

// Slots are bound by symbol name, which carries no type, so each pointer in the table must be
// declared with the library's own signature. A function added to the table needs its own Bind line
// here.
Result<const ArchiveApi*> loadArchive() {
  return LoadOnce<ArchiveApi>("libarchive.so.13", "libarchive", [](DynLib& lib, ArchiveApi& api) {
    lib.Bind("archive_read_new", api.read_new);
    lib.Bind("archive_read_support_filter_gzip", api.support_filter_gzip);
    lib.Bind("archive_read_support_format_tar", api.support_format_tar);
    lib.Bind("archive_read_open", api.read_open);
    lib.Bind("archive_read_next_header", api.next_header);
    lib.Bind("archive_read_data", api.read_data);
    lib.Bind("archive_read_free", api.read_free);
    lib.Bind("archive_error_string", api.error_string);
    lib.Bind("archive_entry_pathname", api.entry_pathname);
    lib.Bind("archive_entry_filetype", api.entry_filetype);
    lib.Bind("archive_entry_perm", api.entry_perm);
    lib.Bind("archive_entry_symlink", api.entry_symlink);
    lib.Bind("archive_entry_hardlink", api.entry_hardlink);
    lib.Bind("archive_filter_code", api.filter_code);
    return lib.error();
  });
}

// One pass over the compressed stream; the archive handle is freed on every path.
class TarReader {
 public:
  // Both references must outlive the reader. Nothing is read here; Open has to succeed before Next
  // or ReadData is called.
  TarReader(const ArchiveApi& api, std::istream& in) : api_(api), in_(in) {}
  ~TarReader() {
    if (a_ != nullptr)
      api_.read_free(a_);
  }
  // A copy would free the same handle twice, and libarchive keeps this object's address for
  // onRead, so the reader must stay where it was built.
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  Error Open() {
    // A pass that read to the end leaves the fail bit set, and seekg does nothing on a failed
    // stream, so the state is cleared before rewinding.
    in_.clear();
    in_.seekg(0);
    if (!in_)
      return Error("gzip: cannot rewind the archive");
    a_ = api_.read_new();
    if (a_ == nullptr)
      return Error("gzip: out of memory");
    api_.support_filter_gzip(a_);
    api_.support_format_tar(a_);
    // Opening already pulls the first bytes through onRead to detect the compression, so the
    // stream must be rewound by now. There is no close callback because the stream belongs to the
    // caller.
    if (api_.read_open(a_, this, nullptr, &TarReader::onRead, nullptr) != ARCHIVE_OK)
      return failure();
    // Without this check a plain (or empty) tar stream would be read too.
    if (api_.filter_code(a_, 0) != ARCHIVE_FILTER_GZIP)
      return Error("gzip: invalid header");
    return Error();
  }

  // The next entry, or nullptr at the end of the archive.
  Result<archive_entry*> Next() {
    // The entry belongs to libarchive and is reused by the next header call, so anything kept
    // longer must be copied. Content left unread is skipped by that call.
    archive_entry* entry = nullptr;
    int rc = api_.next_header(a_, &entry);
    if (rc == ARCHIVE_EOF)
      return static_cast<archive_entry*>(nullptr);
    if (rc != ARCHIVE_OK)
      return failure();
    return entry;
  }

  // Reads the current entry's content, handing each chunk to `sink` (which may fail).
  template <class Sink>
  Error ReadData(Sink sink) {
    char buf[1 << 16];
    while (true) {
      la_ssize_t got = api_.read_data(a_, buf, sizeof buf);
      if (got < 0)
        return failure();
      if (got == 0)
        return Error();
      if (Error err = sink(buf, static_cast<size_t>(got)))
        return err;
    }
  }

 private:
  // Return values follow libarchive's callback rule: a byte count, 0 at the end of input, negative
  // on error. The block must stay valid after the return, hence a member buffer and not a local
  // one.
  static la_ssize_t onRead(archive*, void* self, const void** buffer) {
    auto* r = static_cast<TarReader*>(self);
    r->in_.read(r->buf_, sizeof r->buf_);
    *buffer = r->buf_;
    // A short last block sets the fail and end bits without being an error, so only the bad bit
    // counts. A 100000-byte archive arrives as 65536, then 34464, then 0 bytes.
    if (r->in_.bad())
      return -1;
    return static_cast<la_ssize_t>(r->in_.gcount());
  }

  Error failure() const {
    const char* why = a_ != nullptr ? api_.error_string(a_) : nullptr;
    return Error(Sprintf("%s", why ? why : "unreadable archive"));
  }

  const ArchiveApi& api_;
  std::istream& in_;
  archive* a_ = nullptr;
  char buf_[1 << 16];
};

// Looks only at the front of the path, so it needs cleaned input: "../x" is caught and "..x" is
// allowed, but an uncleaned "a/../../x" would pass.
bool escapes(const std::string& clean) {
  return clean == ".." || clean.rfind("../", 0) == 0 || (!clean.empty() && clean[0] == '/');
}

// "a/b/c" gives "a/b"; a bare "c" gives ".", which OpenDir takes as the root itself.
std::string dirOf(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

std::string baseOf(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

enum class Kind { kDir, kFile, kSymlink, kHardlink };

// Holds its own strings because the list outlives the reader whose headers it was filled from.
struct Entry {
  std::string name;    // as in the archive
  std::string path;    // cleaned, relative to the target
  std::string target;  // link target (a hard link's is cleaned and relative to the target)
  Kind kind = Kind::kFile;
  mode_t perm = 0;
};

// Checks one entry; nothing is written.
Result<Entry> checkEntry(const ArchiveApi& api, archive_entry* e) {
  Entry out;
  const char* name = api.entry_pathname(e);
  if (name == nullptr || *name == '\0')
    return Error("archive entry without a name");
  out.name = name;
  out.perm = api.entry_perm(e) & 0777;
  if (out.name[0] == '/')
    return Error(Sprintf("unsafe path %q: absolute names are not allowed", out.name));
  out.path = CleanPath(out.name);
  if (escapes(out.path))
    return Error(Sprintf("unsafe path %q: it lies outside the target directory", out.name));
  const char* hard = api.entry_hardlink(e);
  mode_t type = api.entry_filetype(e);
  if (hard != nullptr) {
    out.kind = Kind::kHardlink;
    out.target = CleanPath(hard);
    if (*hard == '/' || escapes(out.target) || out.target == ".")
      return Error(Sprintf("unsafe link %q to %q: it points outside the target directory", out.name,
                           std::string(hard)));
  } else if (type == AE_IFDIR) {
    out.kind = Kind::kDir;
  } else if (type == AE_IFREG) {
    out.kind = Kind::kFile;
  } else if (type == AE_IFLNK) {
    out.kind = Kind::kSymlink;
    const char* link = api.entry_symlink(e);
    out.target = link ? link : "";
    if (out.target.empty() || out.target[0] == '/' ||
        escapes(JoinPath({dirOf(out.path), out.target}))) {
      return Error(Sprintf("unsafe link %q to %q: it points outside the target directory", out.name,
                           out.target));
    }
  } else {
    return Error(Sprintf("unsupported archive entry %q: not a file, directory or link", out.name));
  }
  if (out.path == "." && out.kind != Kind::kDir)
    return Error(Sprintf("unsafe path %q: it names the target directory", out.name));
  return out;
}

// An owned file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  // The swap hands the old descriptor to the source, which closes it when destroyed. In OpenDir
  // the temporary therefore closes the parent directory as soon as the child has taken its place.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Writes entries below one root directory, walking every path one component at a time without
// following symbolic links.
class Writer {
 public:
  Writer(std::string root, Fd rootFd) : root_(std::move(root)), rootFd_(std::move(rootFd)) {}

  // Opens the directory `rel` (cleaned, relative), creating missing components when `create`.
  Result<Fd> OpenDir(const std::string& rel, bool create) {
    Fd cur(::fcntl(rootFd_.get(), F_DUPFD_CLOEXEC, 0));
    if (cur.get() < 0)
      return fs::OsError("open", root_, errno);
    if (rel == ".")
      return cur;
    std::string walked = root_;
    size_t start = 0;
    while (start <= rel.size()) {
      size_t slash = rel.find('/', start);
      std::string comp =
          rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      walked += "/" + comp;
      if (create && ::mkdirat(cur.get(), comp.c_str(), 0755) != 0 && errno != EEXIST)
        return fs::OsError("mkdir", walked, errno);
      int next = ::openat(cur.get(), comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0)
        return fs::OsError("open", walked, errno == ELOOP ? ENOTDIR : errno);
      cur = Fd(next);
      if (slash == std::string::npos)
        break;
      start = slash + 1;
    }
    return cur;
  }

  // Removes a non-directory at `base` inside `dir` so the entry replaces it instead of writing
  // through it (it may be a link or a file linked elsewhere).
  Error ClearSlot(int dir, const std::string& base, const std::string& shown) {
    struct stat st;
    if (::fstatat(dir, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return errno == ENOENT ? Error() : fs::OsError("stat", shown, errno);
    if (S_ISDIR(st.st_mode))
      return fs::OsError("open", shown, EISDIR);
    if (::unlinkat(dir, base.c_str(), 0) != 0)
      return fs::OsError("remove", shown, errno);
    return Error();
  }

  template <class Reader>
  Error Write(const Entry& e, Reader& reader) {
    std::string shown = JoinPath({root_, e.path});
    if (e.path == ".")
      return Error();
    Result<Fd> parent = OpenDir(dirOf(e.path), /*create=*/true);
    if (!parent.ok())
      return parent.error();
    int dir = parent.value().get();
    std::string base = baseOf(e.path);
    if (e.kind == Kind::kDir) {
      if (::mkdirat(dir, base.c_str(), e.perm) != 0 && errno != EEXIST)
        return fs::OsError("mkdir", shown, errno);
      // An existing entry must be a real directory, not a link to one.
      Fd check(::openat(dir, base.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (check.get() < 0)
        return fs::OsError("open", shown, errno == ELOOP ? ENOTDIR : errno);
      return Error();
    }
    if (Error err = ClearSlot(dir, base, shown))
      return err;
    if (e.kind == Kind::kSymlink) {
      if (::symlinkat(e.target.c_str(), dir, base.c_str()) != 0)
        return fs::OsError("symlink", shown, errno);
      return Error();
    }
    if (e.kind == Kind::kHardlink) {
      Result<Fd> from = OpenDir(dirOf(e.target), /*create=*/false);
      if (!from.ok())
        return from.error();
      if (::linkat(from.value().get(), baseOf(e.target).c_str(), dir, base.c_str(), 0) != 0)
        return fs::OsError("link", shown, errno);
      return Error();
    }
    Fd out(::openat(dir, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0)
      return fs::OsError("open", shown, errno);
    Error err = reader.ReadData([&](const char* data, size_t n) {
      while (n > 0) {
        ssize_t put = ::write(out.get(), data, n);
        if (put < 0 && errno == EINTR)
          continue;
        if (put < 0)
          return fs::OsError("write", shown, errno);
        data += put;
        n -= static_cast<size_t>(put);
      }
      return Error();
    });
    if (err)
      return err;
    if (::fchmod(out.get(), e.perm) != 0)
      return fs::OsError("chmod", shown, errno);
    return Error();
  }

 private:
  std::string root_;
  Fd rootFd_;
};

}  // namespace

Error Untar(std::istream& reader, const std::string& to, int64_t maxBytes) {
  Result<const ArchiveApi*> loaded = loadArchive();
  if (!loaded.ok())
    return loaded.error();
  const ArchiveApi& api = *loaded.value();

  // First pass: read the whole archive and check every entry before anything is written.
  std::vector<Entry> entries;
  int64_t unpacked = 0;
  {
    TarReader check(api, reader);
    if (Error err = check.Open())
      return err;
    while (true) {
      Result<archive_entry*> next = check.Next();
      if (!next.ok())
        return next.error();
      if (next.value() == nullptr)
        break;
      Result<Entry> entry = checkEntry(api, next.value());
      if (!entry.ok())
        return entry.error();
      entries.push_back(std::move(entry).value());
      // Counted as the data comes out of the decompressor, whatever the headers claim, so a
      // small archive that unpacks to a huge size is refused before a byte is written.
      if (Error err = check.ReadData([&](const char*, size_t n) {
            unpacked += static_cast<int64_t>(n);
            if (maxBytes > 0 && unpacked > maxBytes)
              return Error(Sprintf("unpacked size exceeds the limit of %d bytes", maxBytes));
            return Error();
          })) {
        return err;
      }
    }
  }

  if (Error err = fs::MkdirAll(to, 0755))
    return err;
  Fd rootFd(::open(to.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (rootFd.get() < 0)
    return fs::OsError("open", to, errno);
  Writer writer(to, std::move(rootFd));
  TarReader write(api, reader);
  if (Error err = write.Open())
    return err;
  for (const Entry& e : entries) {
    Result<archive_entry*> next = write.Next();
    if (!next.ok())
      return next.error();
    if (next.value() == nullptr)
      return Error("archive changed while unpacking");
    if (Error err = writer.Write(e, write))
      return err;
  }
  return Error();
}

}  // namespace kedo::release

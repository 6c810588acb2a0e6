// Command-line helper for measuring one diff with /usr/bin/time -v:
//   jsondiff_file gen <objects|big|deep> <size> <old file> <new file>   writes a document pair
//   jsondiff_file diff <old file> <new file> [all]                      prints the diff
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "diff/json.h"
#include "generate.h"

namespace {

// A read-only view of a whole file, mapped rather than copied: the measurement is of the diff,
// not of copying 10 MB through a zero-filled string.
class MappedFile {
 public:
  explicit MappedFile(const char* path) {
    int fd = open(path, O_RDONLY);
    if (fd < 0)
      return;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
      size_ = static_cast<size_t>(st.st_size);
      void* p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (p == MAP_FAILED) {
        size_ = 0;
      } else {
        data_ = static_cast<const char*>(p);
      }
    }
    close(fd);
  }
  ~MappedFile() {
    if (data_)
      munmap(const_cast<char*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  std::string_view text() const {
    return data_ ? std::string_view(data_, size_) : std::string_view();
  }

 private:
  const char* data_ = nullptr;
  size_t size_ = 0;
};

void writeFile(const char* path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "gen" && argc == 6) {
    std::string kind = argv[2];
    size_t size = std::strtoull(argv[3], nullptr, 10);
    std::pair<std::string, std::string> docs;
    if (kind == "objects") {
      docs = kedo::bench::objectArrays(size);
    } else if (kind == "big") {
      docs = kedo::bench::bigDocument(size << 20);
    } else if (kind == "deep") {
      docs = kedo::bench::deepNesting(size);
    } else {
      return 2;
    }
    writeFile(argv[4], docs.first);
    writeFile(argv[5], docs.second);
    return 0;
  }
  if (mode == "diff" && (argc == 4 || argc == 5)) {
    MappedFile oldFile(argv[2]), newFile(argv[3]);
    std::string text = kedo::diff::JsonDiff(oldFile.text(), newFile.text(), argc == 4, true);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  std::fprintf(stderr,
               "usage: jsondiff_file gen <objects|big|deep> <size> <old> <new>\n"
               "       jsondiff_file diff <old> <new> [all]\n");
  return 2;
}

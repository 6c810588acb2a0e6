// Command-line helper for compare_jq.sh:
//   json_layout_file gen <megabytes> <file>   writes a generated compact document
//   json_layout_file layout <file>            lays the file out on standard output
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "generate.h"
#include "json/layout.h"

// Runs one of two modes chosen by the argument count and the first word: one writes a generated
// document to a file, the other maps a file and prints its layout. Exit status is 0 on success, 1
// when the input cannot be opened, mapped or laid out, and 2 for a wrong command line.
int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "gen") == 0) {
    // The shift turns megabytes into bytes: 10 becomes 10,485,760.
    std::string doc = kedo::bench::GenerateConfig(std::strtoull(argv[2], nullptr, 10) << 20);
    std::ofstream(argv[3], std::ios::binary) << doc;
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "layout") == 0) {
    int fd = open(argv[2], O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
      std::perror(argv[2]);
      return 1;
    }
    size_t size = static_cast<size_t>(st.st_size);
    // mmap rejects a length of zero, so an empty file keeps a null pointer, which differs from
    // MAP_FAILED and goes on as an empty view.
    void* map = size ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0) : nullptr;
    if (map == MAP_FAILED) {
      std::perror(argv[2]);
      return 1;
    }
    std::string_view text(static_cast<const char*>(map), size);
    kedo::Result<std::string> out = kedo::json::Layout(text);
    if (!out.ok()) {
      std::fprintf(stderr, "%s\n", out.error().message().c_str());
      return 1;
    }
    std::fwrite(out.value().data(), 1, out.value().size(), stdout);
    return 0;
  }
  std::fprintf(stderr, "usage: %s gen <megabytes> <file> | layout <file>\n", argv[0]);
  return 2;
}

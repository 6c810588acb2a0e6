// Command-line helper for measuring one diff with /usr/bin/time -v:
//   jsondiff_file gen <objects|big|deep> <size> <old file> <new file>   writes a document pair
//   jsondiff_file diff <old file> <new file> [all]                      prints the diff
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "diff/json.h"
#include "generate.h"

namespace {

// The whole file in one read into a string of its size (a stream copy costs as much as a parse).
std::string readFile(const char* path) {
  std::string text;
  std::FILE* f = std::fopen(path, "rb");
  if (!f)
    return text;
  if (std::fseek(f, 0, SEEK_END) == 0) {
    long size = std::ftell(f);
    if (size > 0) {
      text.resize(static_cast<size_t>(size));
      std::rewind(f);
      text.resize(std::fread(text.data(), 1, text.size(), f));
    }
  }
  std::fclose(f);
  return text;
}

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
    std::string text = kedo::diff::JsonDiff(readFile(argv[2]), readFile(argv[3]), argc == 4);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  std::fprintf(stderr,
               "usage: jsondiff_file gen <objects|big|deep> <size> <old> <new>\n"
               "       jsondiff_file diff <old> <new> [all]\n");
  return 2;
}

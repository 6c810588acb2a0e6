// Replays stored inputs through a fuzz target's entry point without libFuzzer, so the plain
// test run catches a regression on an input that once failed, and on every seed.
//   <target>_replay NAME CORPUS_ROOT KEPT_DIR
// runs the target's LLVMFuzzerInitialize if it has one, as libFuzzer does, then feeds each file
// of CORPUS_ROOT/NAME and each KEPT_DIR/NAME-* file, in name order, to LLVMFuzzerTestOneInput.
// A failed check aborts, which fails the test; finding no input at all fails too, so a moved
// directory is not taken for a pass.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Optional: only some targets set up state (a loopback server, a clean environment) first.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

// Regular files directly in `dir` whose names start with `prefix`, sorted; none when `dir`
// does not exist.
std::vector<fs::path> filesIn(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file() && it->path().filename().string().starts_with(prefix))
      found.push_back(it->path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s NAME CORPUS_ROOT KEPT_DIR\n", argv[0]);
    return 2;
  }
  const std::string name = argv[1];
  std::vector<fs::path> inputs = filesIn(fs::path(argv[2]) / name, "");
  for (const fs::path& kept : filesIn(argv[3], name + "-"))
    inputs.push_back(kept);
  if (inputs.empty()) {
    std::fprintf(stderr, "no inputs for %s under %s or %s\n", name.c_str(), argv[2], argv[3]);
    return 1;
  }
  if (LLVMFuzzerInitialize != nullptr)
    LLVMFuzzerInitialize(&argc, &argv);
  for (const fs::path& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 1;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    // Named before it runs: a crash report then shows which input it was.
    std::fprintf(stderr, "replay %s (%zu bytes)\n", path.c_str(), bytes.size());
    std::fflush(stderr);
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
  std::printf("%s: %zu inputs replayed\n", name.c_str(), inputs.size());
  return 0;
}

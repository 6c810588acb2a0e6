// The cluster file reader and writer. Two checks, chosen by the first byte:
// - decode: whatever the text, DecodeConfig returns (no hang, no crash); a file it accepts is
//   written back by EncodeConfig to a text that reads as the same clusters, and writing that
//   again gives the same text;
// - round trip: any names, addresses and prefixes (valid UTF-8) are written and read back byte
//   for byte.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "config/config.h"

namespace {

using kedo::fuzz::Check;
using kedo::fuzz::ValidUtf8;

bool sameConfig(const kedo::config::Config& a, const kedo::config::Config& b) {
  if (a.CurrentCluster != b.CurrentCluster || a.Clusters.size() != b.Clusters.size())
    return false;
  for (size_t i = 0; i < a.Clusters.size(); ++i) {
    const auto& x = a.Clusters[i];
    const auto& y = b.Clusters[i];
    if (x.Name != y.Name || x.Address != y.Address || x.ConfigPrefix != y.ConfigPrefix)
      return false;
  }
  return true;
}

bool allValidUtf8(const kedo::config::Config& c) {
  if (!ValidUtf8(c.CurrentCluster))
    return false;
  for (const auto& cl : c.Clusters) {
    if (!ValidUtf8(cl.Name) || !ValidUtf8(cl.Address) || !ValidUtf8(cl.ConfigPrefix))
      return false;
  }
  return true;
}

void checkRoundTrip(const kedo::config::Config& cfg) {
  std::string text = kedo::config::EncodeConfig(cfg);
  kedo::Result<kedo::config::Config> back = kedo::config::DecodeConfig(text);
  Check(back.ok(), "a written cluster file reads back");
  Check(sameConfig(back.value(), cfg), "a written cluster file reads back unchanged");
  Check(kedo::config::EncodeConfig(back.value()) == text, "writing again gives the same text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  if (data[0] % 2 == 0) {
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    kedo::Result<kedo::config::Config> cfg = kedo::config::DecodeConfig(text);
    if (cfg.ok() && allValidUtf8(cfg.value()))
      checkRoundTrip(cfg.value());
    return 0;
  }
  FuzzedDataProvider in(data + 1, size - 1);
  kedo::config::Config cfg;
  cfg.CurrentCluster = in.ConsumeRandomLengthString(64);
  while (in.remaining_bytes() > 0 && cfg.Clusters.size() < 8) {
    kedo::config::Cluster c;
    c.Name = in.ConsumeRandomLengthString(64);
    c.Address = in.ConsumeRandomLengthString(64);
    c.ConfigPrefix = in.ConsumeRandomLengthString(64);
    cfg.Clusters.push_back(std::move(c));
  }
  if (allValidUtf8(cfg))
    checkRoundTrip(cfg);
  else
    (void)kedo::config::DecodeConfig(kedo::config::EncodeConfig(cfg));
  return 0;
}

// Environment: the one place that reads the process environment.
#include "cmd/environment.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/ascii.h"

// Copies the variables kedo knows from the process environment into one Environment value. A hash
// table built at compile time maps each name to its index in kNames; Variables walks environ once
// and keeps a pointer to the value of each known name, and FromProcess copies those values into
// fields. A new variable must first be added to kNames, in byte order, or the lookups in
// FromProcess that name it do not compile.
extern char** environ;

namespace kedo::cmd {
namespace {

// Every variable a run may read, in byte order. The environment is read in one pass over
// `environ` (a getenv per variable scans all of it each time, and start-up pays for that).
constexpr std::string_view kNames[] = {
    "ALL_PROXY",
    "CONSUL_CACERT",
    "CONSUL_CAPATH",
    "CONSUL_CLIENT_CERT",
    "CONSUL_CLIENT_KEY",
    "CONSUL_HTTP_ADDR",
    "CONSUL_HTTP_AUTH",
    "CONSUL_HTTP_SSL",
    "CONSUL_HTTP_SSL_VERIFY",
    "CONSUL_HTTP_TOKEN",
    "CONSUL_HTTP_TOKEN_FILE",
    "CONSUL_NAMESPACE",
    "CONSUL_PARTITION",
    "CONSUL_TLS_SERVER_NAME",
    "EDITOR",
    "HOME",
    "HTTPS_PROXY",
    "HTTP_PROXY",
    "KEDO_ALLDIFF",
    "KEDO_CACHE",
    "KEDO_CAS",
    "KEDO_CLUSTER",
    "KEDO_CONFIG",
    "KEDO_DEBUG",
    "KEDO_PREVIEW",
    "KEDO_RELEASE_URL",
    "KEDO_STALL_TIMEOUT",
    "KEDO_TEST_CONSUL_IDLE_LIMIT_MS",
    "KEDO_TEST_PUSH_MEMORY_BUDGET",
    "KEDO_TEST_REQUEST_TIMEOUT_MS",
    "KEDO_TEST_UPDATE_KILL_AT",
    "KEDO_TEST_UPDATE_PAUSE_AT",
    "KEDO_TEST_UPDATE_PAUSE_FILE",
    "KEDO_UPDATE_MAX_BYTES",
    "KEDO_VERBOSE",
    "NO_COLOR",
    "NO_PROXY",
    "PATH",
    "REQUEST_METHOD",
    "SCOOP",
    "SOURCE_DATE_EPOCH",
    "SSL_CERT_DIR",
    "SSL_CERT_FILE",
    "VISUAL",
    "XDG_CACHE_HOME",
    "XDG_CONFIG_HOME",
    "all_proxy",
    "http_proxy",
    "https_proxy",
    "no_proxy",
};
constexpr size_t kCount = std::size(kNames);
// Sorting puts equal names side by side, which the adjacent_find check below relies on. Lookups go
// through the hash table and do not depend on the order.
static_assert(std::is_sorted(std::begin(kNames), std::end(kNames)), "kept sorted to find doubles");
static_assert(std::adjacent_find(std::begin(kNames), std::end(kNames)) == std::end(kNames));

// The constructor of Variables repeats this loop inline, so both must change together or known
// names are no longer found. The multiplication wraps modulo 2^32 by design.
constexpr uint32_t hashName(std::string_view name) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (char c : name) {
    // Without the cast, a byte above 127 would be sign-extended where char is signed and would
    // alter the upper bits of the hash.
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

// An open-addressed table from a name's hash to its index in kNames.
constexpr size_t kSlots = 128;
// Keeps at least half of the slots free, so a probe in indexOf always meets an empty slot and
// ends. It also keeps indexes below 64, well within int8_t.
static_assert(kSlots >= 2 * kCount);

constexpr std::array<int8_t, kSlots> makeSlots() {
  std::array<int8_t, kSlots> slots{};
  // Free slots hold -1 because 0 is a valid index, that of the first name.
  slots.fill(-1);
  for (size_t i = 0; i < kCount; ++i) {
    // The mask equals a modulo only because kSlots is a power of two. On a collision the next slot
    // is tried, and slot 127 wraps round to 0.
    size_t j = hashName(kNames[i]) & (kSlots - 1);
    while (slots[j] >= 0)
      j = (j + 1) & (kSlots - 1);
    slots[j] = static_cast<int8_t>(i);
  }
  return slots;
}

constexpr std::array<int8_t, kSlots> kSlotsOf = makeSlots();

// Follows the same probe order as makeSlots and stops at the first free slot. Returns kCount for
// an unknown name, so callers must compare before indexing values_.
size_t indexOf(std::string_view name, uint32_t hash) {
  for (size_t j = hash & (kSlots - 1); kSlotsOf[j] >= 0; j = (j + 1) & (kSlots - 1)) {
    // The names are compared because different hashes can land in one slot or in the same run of
    // slots.
    if (kNames[kSlotsOf[j]] == name)
      return static_cast<size_t>(kSlotsOf[j]);
  }
  return kCount;
}

// A name of kNames, found when the program is compiled: a name missing from kNames does not
// compile.
struct KnownName {
  // Below kCount for every KnownName that compiles, which is why OrEmpty and IfSet index values_
  // without a check.
  size_t index;
  // Left implicit so that a string literal can be passed where a KnownName is expected; the search
  // then runs in the compiler.
  consteval KnownName(const char* name)
      : index(find(name)) {}  // NOLINT(google-explicit-constructor)

 private:
  static consteval size_t find(std::string_view name) {
    for (size_t i = 0; i < kCount; ++i) {
      if (kNames[i] == name)
        return i;
    }
    // Reaching a throw is not a constant expression, so a consteval call that gets here is a
    // compile error and nothing is thrown at run time.
    throw "not a name of kNames";
  }
};

// The values of the variables of kNames that are set, read in one pass.
class Variables {
 public:
  explicit Variables(char** env) {
    for (char** p = env; p != nullptr && *p != nullptr; ++p) {
      const char* entry = *p;
      // The name is hashed while its '=' is being looked for, so an entry that is not in the table
      // costs little more than one walk over its name.
      uint32_t h = 2166136261u;
      const char* c = entry;
      for (; *c != '\0' && *c != '='; ++c) {
        h ^= static_cast<unsigned char>(*c);
        h *= 16777619u;
      }
      // An entry without '=' has no value and is passed over.
      if (*c != '=')
        continue;
      const size_t i = indexOf(std::string_view(entry, static_cast<size_t>(c - entry)), h);
      // The first of two entries of one name wins, as for getenv.
      if (i < kCount && values_[i] == nullptr)
        values_[i] = c + 1;
    }
  }

  // The value of `name`, or nullptr when it is unset.
  const char* Get(const char* name) const {
    // Takes a name known only at run time, unlike the two methods below, so it has to hash and may
    // miss.
    const size_t i = indexOf(name, hashName(name));
    // A name missing from kNames still reads correctly, only more slowly.
    return i < kCount ? values_[i] : std::getenv(name);
  }

  std::string OrEmpty(KnownName name) const {
    const char* value = values_[name.index];
    return value != nullptr ? value : "";
  }

  // Keeps a variable set to "" apart from an unset one, which OrEmpty merges.
  std::optional<std::string> IfSet(KnownName name) const {
    const char* value = values_[name.index];
    if (value == nullptr)
      return std::nullopt;
    return std::string(value);
  }

 private:
  // Borrowed pointers into the environment's own strings, null when unset. They hold only while
  // the environment is left unchanged, so the accessors for known names return copies.
  std::array<const char*, kCount> values_{};
};

}  // namespace

bool SwitchValue(const std::string& value) {
  return !value.empty() && AsciiLower(value) != "false";
}

Environment Environment::FromProcess() {
  const Variables vars(environ);
  // The parameter is a KnownName and not a const char*, so each literal below is checked against
  // kNames where it is written.
  const auto orEmpty = [&vars](KnownName name) { return vars.OrEmpty(name); };
  const auto ifSet = [&vars](KnownName name) { return vars.IfSet(name); };
  Environment e;
  e.preview = SwitchValue(orEmpty("KEDO_PREVIEW"));
  e.verbose = SwitchValue(orEmpty("KEDO_VERBOSE"));
  e.allDiff = SwitchValue(orEmpty("KEDO_ALLDIFF"));
  e.cas = SwitchValue(orEmpty("KEDO_CAS"));
  e.cluster = orEmpty("KEDO_CLUSTER");
  e.configDir = orEmpty("KEDO_CONFIG");
  e.cacheDir = orEmpty("KEDO_CACHE");
  e.debug = orEmpty("KEDO_DEBUG");
  e.releaseUrl = orEmpty("KEDO_RELEASE_URL");
  e.stallTimeout = orEmpty("KEDO_STALL_TIMEOUT");
  e.updateMaxBytes = orEmpty("KEDO_UPDATE_MAX_BYTES");
  e.testRequestTimeoutMs = orEmpty("KEDO_TEST_REQUEST_TIMEOUT_MS");
  e.testPushMemoryBudget = orEmpty("KEDO_TEST_PUSH_MEMORY_BUDGET");
  e.testConsulIdleLimitMs = orEmpty("KEDO_TEST_CONSUL_IDLE_LIMIT_MS");
  e.testUpdateKillAt = ifSet("KEDO_TEST_UPDATE_KILL_AT");
  e.testUpdatePauseAt = ifSet("KEDO_TEST_UPDATE_PAUSE_AT");
  e.testUpdatePauseFile = ifSet("KEDO_TEST_UPDATE_PAUSE_FILE");
  e.home = orEmpty("HOME");
  e.xdgConfigHome = orEmpty("XDG_CONFIG_HOME");
  e.xdgCacheHome = orEmpty("XDG_CACHE_HOME");
  e.path = orEmpty("PATH");
  e.visual = orEmpty("VISUAL");
  e.editor = orEmpty("EDITOR");
  e.scoop = ifSet("SCOOP");
  e.sourceDateEpoch = orEmpty("SOURCE_DATE_EPOCH");
  // Not the switch rule: NO_COLOR=false also turns colour off, since any text counts.
  e.noColor = !orEmpty("NO_COLOR").empty();
  e.consulHttpAddr = orEmpty("CONSUL_HTTP_ADDR");
  e.consulHttpSsl = orEmpty("CONSUL_HTTP_SSL");
  e.consulHttpSslVerify = orEmpty("CONSUL_HTTP_SSL_VERIFY");
  e.consulHttpToken = orEmpty("CONSUL_HTTP_TOKEN");
  e.consulHttpTokenFile = orEmpty("CONSUL_HTTP_TOKEN_FILE");
  e.consulHttpAuth = orEmpty("CONSUL_HTTP_AUTH");
  e.consulNamespace = orEmpty("CONSUL_NAMESPACE");
  e.consulPartition = orEmpty("CONSUL_PARTITION");
  e.consulCaCert = orEmpty("CONSUL_CACERT");
  e.consulCaPath = orEmpty("CONSUL_CAPATH");
  e.consulClientCert = orEmpty("CONSUL_CLIENT_CERT");
  e.consulClientKey = orEmpty("CONSUL_CLIENT_KEY");
  e.consulTlsServerName = orEmpty("CONSUL_TLS_SERVER_NAME");
  e.sslCertFile = orEmpty("SSL_CERT_FILE");
  e.sslCertDir = orEmpty("SSL_CERT_DIR");
  // Only the pointer is kept, so child programs also get the variables that kNames does not list.
  e.variables = environ;
  // The proxy code asks by plain name, so this goes through Get. The callback refers to vars,
  // which ends with this function.
  e.proxies = http::ProxyEnvironment::From([&vars](const char* name) { return vars.Get(name); });
  return e;
}

}  // namespace kedo::cmd

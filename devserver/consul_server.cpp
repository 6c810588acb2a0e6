// ConsulServer: request routing, the key-value store, the catalogue and the ACL checks.
#include "devserver/consul_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <utility>

#include "base/base64.h"
#include "base/duration.h"
#include "devserver/json.h"
#include "devserver/txn.h"

namespace kedo::testsupport {

struct ConsulServer::State {
  using Entry = KvEntry;
  struct Registered {
    Instance instance;
    uint64_t createIndex = 0;
    uint64_t modifyIndex = 0;
  };
  // Serve reads status 0 as "no fault matched", so a fault needs a non-zero status to take effect.
  struct Fault {
    int status = 0;
    std::string body;
  };

  mutable std::mutex mu;
  KvMap kv;
  // The index at which each deleted key went: a deletion never moves the index of a prefix back.
  std::map<std::string, uint64_t> tombstones;
  std::vector<Registered> instances;
  std::set<std::string> emptyServices;
  uint64_t index = 1;
  size_t maxValueSize = kDefaultMaxValueSize;
  size_t maxTxnSize = kDefaultMaxTxnSize;
  std::string token;
  std::string datacenter = "dc1";
  std::map<std::string, Fault> faults;
  std::map<std::string, std::chrono::milliseconds> hangs;
  // Writes of "another client" made just before the next PUT of their key is served.
  std::map<std::string, std::optional<std::string>> interleaved;
  std::vector<RecordedRequest> requests;
  // LimitRate: requests still to answer 429, and the Retry-After they carry.
  size_t rateLimited = 0;
  std::string retryAfter;
  std::string rateLimitedMethod;  // "" for any
  // HideFromToken: prefixes of keys, service names and node names no token may see.
  std::vector<std::string> hidden;

  bool isHidden(const std::string& name) const {
    for (const std::string& prefix : hidden) {
      if (name.compare(0, prefix.size(), prefix) == 0)
        return true;
    }
    return false;
  }
  // SetWriteFault: the fault of every PUT, and the keys whose reads fail since a fault met
  // their write (with the status they get).
  WriteFault writeFault;
  std::map<std::string, int> failingReads;

  // Blocking reads wait on `changed` for a write, a rewind or the end of serving.
  std::condition_variable changed;
  uint64_t rewinds = 0;  // RewindIndex calls so far
  size_t blocked = 0;    // blocking reads waiting now
  std::condition_variable blockedChanged;
  bool stopping = false;  // the server stops: every blocking read answers at once
  std::mt19937_64 random{std::random_device{}()};

  // Callers hold `mu`. Every change of the key-value store goes through these, and so through
  // notify(), the one place that wakes the blocking reads.
  void notify() { changed.notify_all(); }
  void remove(const std::string& key) {
    ++index;
    removeAt(key, index);
    notify();
  }
  void removeAt(const std::string& key, uint64_t at) {
    if (kv.erase(key) != 0)
      tombstones[key] = at;
  }
  void putAt(const std::string& key, std::string value, uint64_t at) {
    auto [it, inserted] = kv.try_emplace(key);
    if (inserted)
      it->second.createIndex = at;
    it->second.value = std::move(value);
    it->second.modifyIndex = at;
  }
  // The writes of one transaction, all at one new index.
  void commit(std::vector<std::pair<std::string, std::optional<std::string>>>&& writes) {
    if (writes.empty())
      return;
    ++index;
    for (auto& [key, value] : writes) {
      if (value)
        putAt(key, std::move(*value), index);
      else
        removeAt(key, index);
    }
    notify();
  }
  // Removes every key starting with `prefix`, with one index for all.
  void removeTree(const std::string& prefix) {
    ++index;
    auto it = kv.lower_bound(prefix);
    while (it != kv.end() && it->first.compare(0, prefix.size(), prefix) == 0) {
      tombstones[it->first] = index;
      it = kv.erase(it);
    }
    notify();
  }
  // The index of a recursive read of `prefix`: the highest ModifyIndex under it, deleted keys
  // included; the table's index when nothing was ever there.
  uint64_t prefixIndex(const std::string& prefix) const {
    uint64_t highest = 0;
    for (auto it = kv.lower_bound(prefix);
         it != kv.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
      highest = std::max(highest, it->second.modifyIndex);
    for (auto it = tombstones.lower_bound(prefix);
         it != tombstones.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
      highest = std::max(highest, it->second);
    return highest != 0 ? highest : index;
  }
  uint64_t put(const std::string& key, std::string value) {
    ++index;
    putAt(key, std::move(value), index);
    notify();
    return index;
  }
  void registerInstance(Instance in) {
    if (in.id.empty())
      in.id = in.service;
    ++index;
    for (auto& r : instances) {
      if (r.instance.node == in.node && r.instance.id == in.id) {
        r.instance = std::move(in);
        r.modifyIndex = index;
        return;
      }
    }
    instances.push_back(Registered{std::move(in), index, index});
  }
};

namespace {

using Query = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kJson = "application/json";
constexpr const char* kText = "text/plain; charset=utf-8";

// Splits the raw query at each "&" before decoding, so an escaped "&" or "=" stays inside its name
// or value. A name without "=" gets an empty value, which is how flags such as "recurse" arrive.
// Text that cannot be decoded is kept as it was sent.
Query parseQuery(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    // The npos case needs its own branch: npos + 1 wraps to 0, so substr would return the whole
    // remainder again and the loop would not end.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty())
      continue;
    size_t eq = part.find('=');
    std::string_view name = part.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? "" : part.substr(eq + 1);
    auto n = HttpRunner::PercentDecode(name, true);
    auto v = HttpRunner::PercentDecode(value, true);
    q.emplace_back(n ? *n : std::string(name), v ? *v : std::string(value));
  }
  return q;
}

// Returns the first match, or null if the name is absent. A present but empty parameter gives a
// non-null pointer, and the flag checks depend on that difference. The pointer refers into q and
// is valid only while q lives unchanged.
const std::string* queryValue(const Query& q, std::string_view name) {
  for (const auto& [key, value] : q) {
    if (key == name)
      return &value;
  }
  return nullptr;
}

// The query in the agent's canonical form: sorted by name, names and values query-escaped.
std::string encodeQuery(Query q) {
  // A stable sort keeps repeated names in the order in which they were sent.
  std::stable_sort(q.begin(), q.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  auto escape = [](const std::string& in) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    // The bytes must be unsigned: isalnum is undefined for negative values, and the shift below
    // would give a negative table index. For example "/" is 0x2F and becomes "%2F".
    for (unsigned char c : in) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [name, value] : q) {
    if (!out.empty())
      out += '&';
    out += escape(name) + "=" + escape(value);
  }
  return out;
}

// Path cleaning as the router does it: collapse "//", resolve "." and "..", keep a trailing "/".
std::string cleanPath(const std::string& p) {
  std::vector<std::string> parts;
  size_t i = 0;
  // The "<=" lets the loop take the empty segment after a final "/", and i = j + 1 then passes the
  // end. "/v1//kv/../x/" leaves the parts v1 and x and comes out as "/v1/x/".
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos)
      j = p.size();
    std::string seg = p.substr(i, j - i);
    if (seg == "..") {
      // A ".." with nothing left to remove is dropped, so the result cannot climb above the root.
      if (!parts.empty())
        parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& seg : parts)
    out += "/" + seg;
  if (out.empty())
    out = "/";
  if (p.size() > 1 && p.back() == '/' && out != "/")
    out += '/';
  return out;
}

std::string jsonStringArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i)
      out += ',';
    out += QuoteJson(items[i]);
  }
  return out + "]";
}

// A stable made-up node UUID derived from the node name.
std::string nodeId(const std::string& node) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : node)
    h = (h ^ c) * 1099511628211ull;
  // The text is 32 hex digits and 4 dashes, 36 characters plus the terminator. The shifts and
  // masks keep each group within its width, so it fits.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(h >> 32),
                static_cast<unsigned>((h >> 16) & 0xffff), static_cast<unsigned>(h & 0xffff),
                static_cast<unsigned>((h >> 48) & 0xffff),
                static_cast<unsigned long long>(h & 0xffffffffffffull));
  return buf;
}

// The headers of the request being served on this thread as the client sent them, before the
// pre-routing step changed them for the library's sake (see ConsulServer's constructor).
thread_local std::optional<httplib::Headers> sentHeaders;

// Prepares a request before the library reads its body, so that the body is read the way the
// agent reads it: without a Content-Length or chunked encoding a request has no body (the
// library would wait for the peer to close), and the Content-Type is ignored (the library caps
// form-encoded bodies at 8 KiB and parses multipart ones).
void prepareRequest(const httplib::Request& req) {
  // The hook receives the request as const, yet the library must see the changed headers when it
  // goes on to read the body, so the change is made in place.
  auto& r = const_cast<httplib::Request&>(req);
  // The copy must come before the edits below, or the record would show the changed headers.
  sentHeaders = r.headers;
  r.headers.erase("Content-Type");
  if (!r.has_header("Content-Length") && !r.has_header("Transfer-Encoding"))
    r.headers.emplace("Content-Length", "0");
}

// The request as the client sent it, for the record.
RecordedRequest recordAsSent(const httplib::Request& req) {
  if (!sentHeaders)
    return HttpRunner::Record(req);
  httplib::Request sent;
  sent.method = req.method;
  sent.target = req.target;
  sent.headers = std::move(*sentHeaders);
  sentHeaders.reset();
  RecordedRequest rec = HttpRunner::Record(sent);
  rec.body = req.body;
  rec.remotePort = req.remote_port;
  return rec;
}

// Reads bytes as unsigned so that the bytes of UTF-8 text, 0x80 and above, are not taken for
// values below 0x20.
bool hasControlCharacter(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f)
      return true;
  }
  return false;
}

void setText(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, kText);
}

// Port and address of a socket address, for comparing with the library's.
std::pair<std::string, int> endpointOf(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return {text, ntohs(in.sin_port)};
  }
  if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    return {text, ntohs(in6.sin6_port)};
  }
  return {"", -1};
}

// Ends the connection that `req` came on without an answer: the library hands a handler no
// socket, so it is found by its two ends among this process's descriptors. It is shut down,
// not closed, since the library still owns the descriptor: its write of the answer then fails
// and it closes the connection itself.
void dropConnection(const httplib::Request& req) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr)
    return;
  while (const dirent* e = ::readdir(dir)) {
    int fd = std::atoi(e->d_name);
    if (fd <= 2 || fd == ::dirfd(dir))
      continue;
    sockaddr_storage local{}, peer{};
    socklen_t localLen = sizeof local, peerLen = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0)
      continue;
    auto [localAddr, localPort] = endpointOf(local);
    auto [peerAddr, peerPort] = endpointOf(peer);
    if (localPort == req.local_port && peerPort == req.remote_port && localAddr == req.local_addr &&
        peerAddr == req.remote_addr) {
      ::shutdown(fd, SHUT_RDWR);
      break;
    }
  }
  ::closedir(dir);
}

// The wait of a blocking query when it names none, and the longest one served.
constexpr std::chrono::milliseconds kDefaultWait = std::chrono::minutes(5);
constexpr std::chrono::milliseconds kMaxWait = std::chrono::minutes(10);

class Handler {
 public:
  Handler(ConsulServer::State& st, HttpRunner& runner) : st_(st), runner_(runner) {}

  // Does to the answer what a write fault asked for, once the handler has let go of the state.
  void Finish(const httplib::Request& req, httplib::Response& res) {
    using Kind = ConsulServer::WriteFault::Kind;
    switch (answerFault_.kind) {
      case Kind::kDropAnswer:
        dropConnection(req);
        break;
      case Kind::kLateAnswer:
        (void)runner_.Sleep(answerFault_.delay);
        break;
      case Kind::kGatewayError:
        res.headers.clear();
        setText(res, answerFault_.status != 0 ? answerFault_.status : 502,
                "upstream connect error or disconnect/reset before headers\n");
        break;
      case Kind::kNone:
      case Kind::kRedirect:
        break;
    }
  }

  void Serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec = recordAsSent(req);
    HttpRunner::DisableCompression(req);
    std::optional<std::string> decoded = HttpRunner::PercentDecode(rec.path, false);
    const std::string& path = decoded ? *decoded : rec.path;

    std::chrono::milliseconds hang{0};
    int faultStatus = 0;
    std::string faultBody;
    {
      std::lock_guard<std::mutex> lock(st_.mu);
      st_.requests.push_back(rec);
      if (st_.rateLimited > 0 &&
          (st_.rateLimitedMethod.empty() || st_.rateLimitedMethod == req.method)) {
        --st_.rateLimited;
        if (!st_.retryAfter.empty())
          res.set_header("Retry-After", st_.retryAfter);
        setText(res, 429, "rate limit exceeded, try again later");
        return;
      }
      for (const auto& [prefix, d] : st_.hangs) {
        if (path.compare(0, prefix.size(), prefix) == 0)
          hang = std::max(hang, d);
      }
    }
    if (hang.count() > 0 && !runner_.Sleep(hang)) {
      setText(res, 503, "server shutting down");
      return;
    }
    {
      std::lock_guard<std::mutex> lock(st_.mu);
      size_t best = 0;
      for (const auto& [prefix, f] : st_.faults) {
        if (path.compare(0, prefix.size(), prefix) == 0 &&
            (faultStatus == 0 || prefix.size() >= best)) {
          best = prefix.size();
          faultStatus = f.status;
          faultBody = f.body;
        }
      }
    }
    if (faultStatus != 0) {
      setText(res, faultStatus, faultBody);
      return;
    }
    if (!decoded) {
      setText(res, 400, "invalid URL escape in " + QuoteJson(rec.path));
      return;
    }
    if (hasControlCharacter(path)) {
      setText(res, 400, "Invalid URL path: contains non-printable characters");
      return;
    }
    std::string clean = cleanPath(path);
    if (clean != path) {
      res.status = 301;
      res.set_header("Location", rec.query.empty() ? clean : clean + "?" + rec.query);
      res.set_content("<a href=\"" + clean + "\">Moved Permanently</a>.\n\n",
                      "text/html; charset=utf-8");
      return;
    }

    Query query = parseQuery(rec.query);
    const std::string* ns = queryValue(query, "ns");
    if (ns && !ns->empty()) {
      setText(res, 400,
              "Invalid query parameter: \"ns\" - Namespaces are a Consul Enterprise feature");
      return;
    }
    const std::string* partition = queryValue(query, "partition");
    if (partition && !partition->empty()) {
      setText(
          res, 400,
          "Invalid query parameter: \"partition\" - Partitions are a Consul Enterprise feature");
      return;
    }
    // A request for another datacenter is forwarded before anything else looks at it (the
    // token included); this agent knows no other datacenter. An empty dc is this one.
    if (const std::string* dc = queryValue(query, "dc"); dc && !dc->empty()) {
      std::lock_guard<std::mutex> lock(st_.mu);
      if (*dc != st_.datacenter) {
        setText(res, 500, "No path to datacenter");
        return;
      }
    }

    std::unique_lock<std::mutex> lock(st_.mu);
    lock_ = &lock;
    // ACL decision: with ACLs on, a matching token may do everything; no token is anonymous.
    if (!st_.token.empty()) {
      std::string presented = tokenOf(req, query);
      if (!presented.empty() && presented != st_.token) {
        setText(res, 403, "ACL not found");
        return;
      }
      allowed_ = presented == st_.token;
    }

    static const std::string kKv = "/v1/kv/";
    static const std::string kService = "/v1/catalog/service/";
    if (path.compare(0, kKv.size(), kKv) == 0) {
      if (!methodIs(req, res, {"GET", "PUT", "DELETE"}))
        return;
      std::string key = path.substr(kKv.size());
      if (req.method == "GET" || req.method == "HEAD")
        return kvGet(key, query, res);
      if (req.method == "PUT")
        return kvPut(key, query, req, res);
      return kvDelete(key, query, res);
    }
    if (path == "/v1/txn") {
      if (!methodIs(req, res, {"PUT"}))
        return;
      return txn(req, res);
    }
    if (path == "/v1/catalog/services") {
      if (!methodIs(req, res, {"GET"}))
        return;
      return services(res);
    }
    if (path.compare(0, kService.size(), kService) == 0) {
      if (!methodIs(req, res, {"GET"}))
        return;
      return service(path.substr(kService.size()), res);
    }
    if (path == "/v1/catalog/register") {
      if (!methodIs(req, res, {"PUT"}))
        return;
      return registerBody(req.body, res);
    }
    if (path == "/v1/catalog/deregister") {
      if (!methodIs(req, res, {"PUT"}))
        return;
      return deregisterBody(req.body, res);
    }
    setText(res, 404, "404 page not found\n");
  }

 private:
  // A token in the query wins over the X-Consul-Token header, which wins over a bearer token.
  // Empty values are passed over, and "Bearer " with nothing after it counts as no token.
  static std::string tokenOf(const httplib::Request& req, const Query& query) {
    if (const std::string* t = queryValue(query, "token"); t && !t->empty())
      return *t;
    std::string header = req.get_header_value("X-Consul-Token");
    if (!header.empty())
      return header;
    std::string auth = req.get_header_value("Authorization");
    static const std::string kBearer = "Bearer ";
    if (auth.size() > kBearer.size() && auth.compare(0, kBearer.size(), kBearer) == 0) {
      return auth.substr(kBearer.size());
    }
    return "";
  }

  // Sends the 405 reply itself when no method fits, so callers just return on false. HEAD passes
  // wherever GET does. By the time the loop ends, the Allow list holds every method, such as
  // "GET,PUT,DELETE" for keys.
  static bool methodIs(const httplib::Request& req, httplib::Response& res,
                       std::initializer_list<const char*> methods) {
    std::string allow;
    for (const char* m : methods) {
      if (req.method == m || (req.method == "HEAD" && std::string(m) == "GET"))
        return true;
      if (!allow.empty())
        allow += ',';
      allow += m;
    }
    res.set_header("Allow", allow);
    setText(res, 405, "method " + req.method + " not allowed");
    return false;
  }

  void readHeaders(httplib::Response& res, uint64_t index) {
    res.set_header("X-Consul-Index", std::to_string(index));
    res.set_header("X-Consul-Knownleader", "true");
    res.set_header("X-Consul-Lastcontact", "0");
    res.set_header("X-Consul-Effective-Consistency", "leader");
    if (!st_.token.empty())
      res.set_header("X-Consul-Default-Acl-Policy", "deny");
  }

  void notFound(httplib::Response& res) { notFound(res, st_.index); }
  void notFound(httplib::Response& res, uint64_t index) {
    readHeaders(res, index);
    res.status = 404;
    res.set_header("Content-Length", "0");
  }

  // A blocking query (`index` above 0): waits, with st_.mu let go, until the key (or, with
  // `recurse`, the prefix) changes past `index`, the wait plus a jitter of up to a sixteenth of
  // it passes, the index is rewound or the server stops. A missing key answers at once when
  // `index` is below the table's index; otherwise only its creation ends the wait. Returns
  // false when the query was refused (the answer is set), true when the read may be answered.
  bool blockUntilChanged(const std::string& key, bool recurse, const Query& query,
                         httplib::Response& res) {
    const std::string* indexText = queryValue(query, "index");
    if (indexText == nullptr)
      return true;
    uint64_t index = 0;
    auto [end, ec] =
        std::from_chars(indexText->data(), indexText->data() + indexText->size(), index);
    if (ec != std::errc() || end != indexText->data() + indexText->size()) {
      setText(res, 400, "Invalid index");
      return false;
    }
    std::chrono::milliseconds wait = kDefaultWait;
    if (const std::string* waitText = queryValue(query, "wait")) {
      Result<std::chrono::milliseconds> parsed = ParseDuration(*waitText);
      if (!parsed.ok()) {
        setText(res, 400, "Invalid wait time");
        return false;
      }
      wait = std::min(parsed.value(), kMaxWait);
    }
    if (index == 0)
      return true;
    const uint64_t jitterRange = static_cast<uint64_t>(wait.count()) / 16;
    const auto jitter =
        std::chrono::milliseconds(jitterRange == 0 ? 0 : st_.random() % (jitterRange + 1));
    const auto deadline = std::chrono::steady_clock::now() + wait + jitter;
    const uint64_t rewinds = st_.rewinds;
    auto entry = [&]() -> const ConsulServer::State::Entry* {
      auto it = st_.kv.find(key);
      return it == st_.kv.end() ? nullptr : &it->second;
    };
    const bool missing = !recurse && entry() == nullptr;
    auto changed = [&] {
      if (st_.stopping || st_.rewinds != rewinds)
        return true;
      if (recurse)
        return st_.prefixIndex(key) > index;
      const ConsulServer::State::Entry* e = entry();
      if (missing)
        return e != nullptr;
      return e == nullptr || e->modifyIndex > index;
    };
    if (missing ? index < st_.index : changed())
      return true;
    ++st_.blocked;
    st_.blockedChanged.notify_all();
    st_.changed.wait_until(*lock_, deadline, changed);
    --st_.blocked;
    return true;
  }

  void kvGet(const std::string& key, const Query& query, httplib::Response& res) {
    bool keys = queryValue(query, "keys") != nullptr;
    bool recurse = queryValue(query, "recurse") != nullptr;
    if (key.empty() && !keys && !recurse)
      return setText(res, 400, "Missing key name");
    if (int failing = failingRead(key, recurse); failing != 0)
      return setText(res, failing, "rpc error making call: No cluster leader");
    if (keys)
      return kvKeys(key, query, res);
    if (!allowed_ || (!recurse && st_.isHidden(key)))
      return setText(res, 403, "Permission denied");
    if (!blockUntilChanged(key, recurse, query, res))
      return;
    if (recurse) {
      std::string body = "[";
      bool filtered = false;
      for (auto it = st_.kv.lower_bound(key); it != st_.kv.end(); ++it) {
        if (it->first.compare(0, key.size(), key) != 0)
          break;
        if (st_.isHidden(it->first)) {
          filtered = true;
          continue;
        }
        if (body.size() > 1)
          body += ',';
        body += entryJson(it->first, it->second);
      }
      if (filtered)
        res.set_header("X-Consul-Results-Filtered-By-Acls", "true");
      if (body.size() == 1)
        return notFound(res, st_.prefixIndex(key));
      readHeaders(res, st_.prefixIndex(key));
      res.set_content(body + "]", kJson);
      return;
    }
    auto it = st_.kv.find(key);
    if (it == st_.kv.end())
      return notFound(res);
    readHeaders(res, it->second.modifyIndex);
    if (queryValue(query, "raw")) {
      res.set_content(it->second.value, kText);
      return;
    }
    res.set_content("[" + entryJson(it->first, it->second) + "]", kJson);
  }

  static std::string entryJson(const std::string& key, const ConsulServer::State::Entry& e) {
    return KvEntryJson(key, e);
  }

  // The status a read of `key` (of every key below it when `recurse`) gets since a write fault
  // met the write of such a key; 0 when it is served.
  int failingRead(const std::string& key, bool recurse) const {
    if (!recurse) {
      auto failing = st_.failingReads.find(key);
      return failing == st_.failingReads.end() ? 0 : failing->second;
    }
    for (auto it = st_.failingReads.lower_bound(key);
         it != st_.failingReads.end() && it->first.compare(0, key.size(), key) == 0; ++it)
      return it->second;
    return 0;
  }

  void kvKeys(const std::string& prefix, const Query& query, httplib::Response& res) {
    const std::string* sep = queryValue(query, "separator");
    std::vector<std::string> names;
    bool filtered = false;
    for (auto it = st_.kv.lower_bound(prefix); it != st_.kv.end(); ++it) {
      if (it->first.compare(0, prefix.size(), prefix) != 0)
        break;
      if (!allowed_ || st_.isHidden(it->first)) {
        filtered = true;
        continue;
      }
      std::string name = it->first;
      if (sep && !sep->empty()) {
        size_t cut = name.find(*sep, prefix.size());
        if (cut != std::string::npos)
          name = name.substr(0, cut + sep->size());
      }
      if (names.empty() || names.back() != name)
        names.push_back(name);
    }
    if (filtered)
      res.set_header("X-Consul-Results-Filtered-By-Acls", "true");
    if (names.empty() && !prefix.empty())
      return notFound(res);
    readHeaders(res, st_.index);
    res.set_content(jsonStringArray(names), kJson);
  }

  void kvPut(const std::string& key, const Query& query, const httplib::Request& req,
             httplib::Response& res) {
    if (key.empty())
      return setText(res, 400, "Missing key name");
    if (writeFault(key, res))
      return;
    if (int flags = (queryValue(query, "cas") != nullptr) +
                    (queryValue(query, "acquire") != nullptr) +
                    (queryValue(query, "release") != nullptr);
        flags > 1) {
      return setText(res, 400, "Conflicting flags: " + encodeQuery(query));
    }
    if (!allowed_)
      return setText(res, 403, "Permission denied");
    // cas=<index>: write only while the key's ModifyIndex is <index>; 0 means only while the
    // key does not exist. A value that is no unsigned decimal fails as the agent's parser does.
    std::optional<uint64_t> cas;
    if (const std::string* text = queryValue(query, "cas")) {
      uint64_t n = 0;
      auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
      if (text->empty() || ec != std::errc() || ptr != text->data() + text->size()) {
        const char* why =
            ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
        return setText(res, 500, "strconv.ParseUint: parsing " + QuoteJson(*text) + ": " + why);
      }
      cas = n;
    }
    size_t length = req.body.size();
    if (req.has_header("Content-Length")) {
      length = static_cast<size_t>(
          std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10));
    }
    if (length > st_.maxValueSize) {
      // The agent answers before reading the body and then closes the connection.
      CloseAfterThisAnswer();
      res.set_header("Connection", "close");
      return setText(res, 413,
                     "Request body(" + std::to_string(length) +
                         " bytes) too large, max size: " + std::to_string(st_.maxValueSize) +
                         " bytes. See "
                         "https://developer.hashicorp.com/docs/agent/config/"
                         "config-files#kv_max_value_size.");
    }
    if (auto other = st_.interleaved.find(key); other != st_.interleaved.end()) {
      if (other->second)
        st_.put(key, *other->second);
      else
        st_.remove(key);
      st_.interleaved.erase(other);
    }
    if (cas) {
      auto it = st_.kv.find(key);
      bool matches =
          *cas == 0 ? it == st_.kv.end() : it != st_.kv.end() && it->second.modifyIndex == *cas;
      if (!matches) {
        res.set_content("false", kJson);
        return;
      }
    }
    if (answerFault_.kind == ConsulServer::WriteFault::Kind::kNone || answerFault_.apply)
      st_.put(key, req.body);
    res.set_content("true", kJson);
  }

  // Meets the write of `key` with the write fault, if one is set: a redirect is answered here
  // (true), before anything is stored; the faults of the answer are noted for Finish.
  bool writeFault(const std::string& key, httplib::Response& res) {
    using Kind = ConsulServer::WriteFault::Kind;
    const ConsulServer::WriteFault& fault = st_.writeFault;
    if (fault.kind == Kind::kNone)
      return false;
    if (fault.failReadsAfter > 0)
      st_.failingReads[key] = fault.failReadsAfter;
    if (fault.kind == Kind::kRedirect) {
      res.status = fault.status != 0 ? fault.status : 301;
      if (!fault.location.empty())
        res.set_header("Location", fault.location);
      res.set_content("<a href=\"" + fault.location + "\">Moved</a>.\n\n",
                      "text/html; charset=utf-8");
      return true;
    }
    answerFault_ = fault;
    return false;
  }

  // PUT /v1/txn: the body's operations applied all or nothing, the writes at one new index.
  void txn(const httplib::Request& req, httplib::Response& res) {
    // The agent takes the larger of its two limits for a transaction's body, and answers before
    // reading the body when Content-Length already says too much; it then closes the connection.
    const size_t limit = std::max(st_.maxTxnSize, st_.maxValueSize);
    size_t length = req.body.size();
    if (req.has_header("Content-Length")) {
      length = static_cast<size_t>(
          std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10));
    }
    if (length > limit) {
      CloseAfterThisAnswer();
      res.set_header("Connection", "close");
      return setText(res, 413,
                     "Request body(" + std::to_string(length) +
                         " bytes) too large, max size: " + std::to_string(limit) +
                         " bytes. See "
                         "https://developer.hashicorp.com/docs/agent/config/"
                         "config-files#txn_max_req_len.");
    }
    if (!allowed_)
      return setText(res, 403, "Permission denied");
    TxnOutcome outcome = RunTxn(st_.kv, st_.index + 1, req.body, st_.maxValueSize);
    // The second writer of WriteBeforeNextPut comes just before a transaction that writes its
    // key, which then runs against what that writer left.
    bool interleaved = false;
    for (const auto& [key, value] : outcome.writes) {
      auto other = st_.interleaved.find(key);
      if (other == st_.interleaved.end())
        continue;
      if (other->second)
        st_.put(key, *other->second);
      else
        st_.remove(key);
      st_.interleaved.erase(other);
      interleaved = true;
    }
    if (interleaved)
      outcome = RunTxn(st_.kv, st_.index + 1, req.body, st_.maxValueSize);
    if (!outcome.writes.empty()) {
      // The write fault meets a transaction that writes as it meets a key's PUT, and every key
      // it writes.
      if (st_.writeFault.failReadsAfter > 0) {
        for (const auto& [key, value] : outcome.writes)
          st_.failingReads[key] = st_.writeFault.failReadsAfter;
      }
      if (writeFault(outcome.writes.front().first, res))
        return;
    }
    res.status = outcome.status;
    res.set_content(outcome.body, outcome.json ? kJson : kText);
    if (outcome.status != 200)
      return;
    if (outcome.writes.empty())
      readHeaders(res, st_.index);  // a transaction that only reads is served as a read
    if (answerFault_.kind == ConsulServer::WriteFault::Kind::kNone || answerFault_.apply)
      st_.commit(std::move(outcome.writes));
  }

  void kvDelete(const std::string& key, const Query& query, httplib::Response& res) {
    if (!allowed_)
      return setText(res, 403, "Permission denied");
    bool recurse = queryValue(query, "recurse") != nullptr;
    if (key.empty() && !recurse)
      return setText(res, 400, "Missing key name");
    if (recurse)
      st_.removeTree(key);
    else
      st_.remove(key);
    res.set_content("true", kJson);
  }

  // Instances visible to the request, ordered by node name then service ID.
  std::vector<const ConsulServer::State::Registered*> visible(bool& filtered) {
    std::vector<const ConsulServer::State::Registered*> out;
    for (const auto& r : st_.instances) {
      if (!allowed_ || st_.isHidden(r.instance.service) || st_.isHidden(r.instance.node)) {
        filtered = true;
        continue;
      }
      out.push_back(&r);
    }
    std::stable_sort(out.begin(), out.end(), [](const auto* a, const auto* b) {
      if (a->instance.node != b->instance.node)
        return a->instance.node < b->instance.node;
      return a->instance.id < b->instance.id;
    });
    return out;
  }

  void services(httplib::Response& res) {
    bool filtered = false;
    std::map<std::string, std::set<std::string>> names;
    for (const auto* r : visible(filtered)) {
      auto& tags = names[r->instance.service];
      tags.insert(r->instance.tags.begin(), r->instance.tags.end());
    }
    for (const auto& name : st_.emptyServices) {
      if (allowed_ && !st_.isHidden(name))
        names[name];
      else
        filtered = true;
    }
    std::string body = "{";
    for (const auto& [name, tags] : names) {
      if (body.size() > 1)
        body += ',';
      body += QuoteJson(name) + ":" + jsonStringArray({tags.begin(), tags.end()});
    }
    if (filtered)
      res.set_header("X-Consul-Results-Filtered-By-Acls", "true");
    readHeaders(res, st_.index);
    res.set_content(body + "}", kJson);
  }

  void service(const std::string& name, httplib::Response& res) {
    if (name.empty())
      return setText(res, 400, "Missing service name");
    bool filtered = false;
    std::string body = "[";
    for (const auto* r : visible(filtered)) {
      const Instance& in = r->instance;
      if (in.service != name)
        continue;
      if (body.size() > 1)
        body += ',';
      std::string addr = QuoteJson(in.address);
      std::string svcAddr = in.serviceAddress.empty() ? in.address : in.serviceAddress;
      body += "{\"ID\":" + QuoteJson(nodeId(in.node)) + ",\"Node\":" + QuoteJson(in.node) +
              ",\"Address\":" + addr + ",\"Datacenter\":" + QuoteJson(st_.datacenter) +
              ",\"TaggedAddresses\":{\"lan\":" + addr + ",\"lan_ipv4\":" + addr +
              ",\"wan\":" + addr + ",\"wan_ipv4\":" + addr + "}" +
              ",\"NodeMeta\":{\"consul-network-segment\":\"\"}" + ",\"ServiceKind\":\"\"" +
              ",\"ServiceID\":" + QuoteJson(in.id) + ",\"ServiceName\":" + QuoteJson(in.service) +
              ",\"ServiceTags\":" + jsonStringArray(in.tags) +
              ",\"ServiceAddress\":" + QuoteJson(in.serviceAddress) +
              ",\"ServiceTaggedAddresses\":{\"lan_ipv4\":{\"Address\":" + QuoteJson(svcAddr) +
              ",\"Port\":" + std::to_string(in.port) +
              "},\"wan_ipv4\":{\"Address\":" + QuoteJson(svcAddr) +
              ",\"Port\":" + std::to_string(in.port) + "}}" +
              ",\"ServiceWeights\":{\"Passing\":1,\"Warning\":1}" + ",\"ServiceMeta\":{}" +
              ",\"ServicePort\":" + std::to_string(in.port) +
              ",\"ServiceEnableTagOverride\":false" +
              ",\"ServiceProxy\":{\"Mode\":\"\",\"MeshGateway\":{},\"Expose\":{}}" +
              ",\"ServiceConnect\":{}" + ",\"CreateIndex\":" + std::to_string(r->createIndex) +
              ",\"ModifyIndex\":" + std::to_string(r->modifyIndex) + "}";
    }
    if (filtered)
      res.set_header("X-Consul-Results-Filtered-By-Acls", "true");
    readHeaders(res, st_.index);
    res.set_content(body + "]", kJson);
  }

  static std::string stringMember(const Json& obj, std::string_view name) {
    return StringMember(obj, name, /*fold=*/true);
  }

  void registerBody(const std::string& body, httplib::Response& res) {
    if (!allowed_)
      return setText(res, 403, "Permission denied");
    std::string err;
    std::optional<Json> doc = ParseJson(body, &err);
    if (!doc || !doc->is_object()) {
      return setText(res, 400, "Request decode failed: " + (doc ? "not an object" : err));
    }
    Instance in;
    in.node = stringMember(*doc, "Node");
    in.address = stringMember(*doc, "Address");
    if (in.node.empty())
      return setText(res, 400, "Invalid message: Must provide node");
    if (in.address.empty())
      return setText(res, 400, "Invalid message: Must provide address");
    const Json* svc = FindFold(*doc, "Service");
    if (!svc || !svc->is_object()) {
      ++st_.index;  // a node without a service: nothing to list, but still a write
      res.set_content("true", kJson);
      return;
    }
    in.service = stringMember(*svc, "Service");
    if (in.service.empty())
      return setText(res, 400, "Invalid message: Must provide service name");
    in.id = stringMember(*svc, "ID");
    in.serviceAddress = stringMember(*svc, "Address");
    if (const Json* port = FindFold(*svc, "Port"); port && port->is_number_integer())
      in.port = port->get<int>();
    if (const Json* tags = FindFold(*svc, "Tags"); tags && tags->is_array()) {
      for (const auto& t : *tags) {
        if (t.is_string())
          in.tags.push_back(t.get<std::string>());
      }
    }
    st_.registerInstance(std::move(in));
    res.set_content("true", kJson);
  }

  void deregisterBody(const std::string& body, httplib::Response& res) {
    if (!allowed_)
      return setText(res, 403, "Permission denied");
    std::optional<Json> doc = ParseJson(body);
    if (!doc || !doc->is_object()) {
      return setText(res, 400, "Request decode failed");
    }
    std::string node = stringMember(*doc, "Node");
    std::string id = stringMember(*doc, "ServiceID");
    if (node.empty())
      return setText(res, 400, "Invalid message: Must provide node");
    ++st_.index;
    auto& v = st_.instances;
    v.erase(std::remove_if(v.begin(), v.end(),
                           [&](const auto& r) {
                             return r.instance.node == node && (id.empty() || r.instance.id == id);
                           }),
            v.end());
    res.set_content("true", kJson);
  }

  ConsulServer::State& st_;
  HttpRunner& runner_;
  std::unique_lock<std::mutex>* lock_ = nullptr;  // on st_.mu while the request is routed
  bool allowed_ = true;
  ConsulServer::WriteFault answerFault_;  // what Finish does to the answer
};

}  // namespace

ConsulServer::ConsulServer(std::string host, int port)
    : state_(std::make_shared<State>()), host_(std::move(host)) {
  start(port);
}

ConsulServer::ConsulServer(std::string host, int port, const TlsFiles& tls)
    : state_(std::make_shared<State>()), host_(std::move(host)), tls_(tls) {
  start(port);
}

void ConsulServer::start(int port) {
  if (!runner_->UseOwnConnections(tls_ ? &*tls_ : nullptr))
    return;
  auto handle = [state = state_, runner = runner_.get()](const httplib::Request& req,
                                                         httplib::Response& res) {
    Handler handler(*state, *runner);
    handler.Serve(req, res);
    handler.Finish(req, res);
  };
  // One catch-all route per method; routing by path happens in Handler.
  const std::string any = "[\\s\\S]*";
  auto& svr = runner_->server();
  svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    prepareRequest(req);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  svr.Get(any, handle);
  svr.Put(any, handle);
  svr.Post(any, handle);
  svr.Delete(any, handle);
  svr.Patch(any, handle);
  svr.Options(any, handle);
  ok_ = runner_->Start(host_, port, 24);
}

ConsulServer::~ConsulServer() {
  Stop();
}

void ConsulServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopping = true;
    state_->notify();
  }
  runner_->Stop();
}

bool ConsulServer::Restart(bool keepData) {
  const int port = runner_->port();
  Stop();
  runner_ = std::make_unique<HttpRunner>();
  if (keepData) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopping = false;
  } else {
    state_ = std::make_shared<State>();
  }
  ok_ = false;
  start(port);
  return ok_;
}

void ConsulServer::RewindIndex(uint64_t to) {
  std::lock_guard<std::mutex> lock(state_->mu);
  State& st = *state_;
  to = std::max<uint64_t>(to, 1);
  st.index = to;
  for (auto& [key, entry] : st.kv) {
    entry.createIndex = std::min(entry.createIndex, to);
    entry.modifyIndex = std::min(entry.modifyIndex, to);
  }
  for (auto& [key, index] : st.tombstones)
    index = std::min(index, to);
  ++st.rewinds;
  st.notify();
}

size_t ConsulServer::BlockedReads() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->blocked;
}

bool ConsulServer::WaitForBlockedReads(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->blockedChanged.wait_for(lock, timeout, [&] { return state_->blocked >= n; });
}

std::string ConsulServer::address() const {
  return host_ + ":" + std::to_string(port());
}

// Writes straight to the store: tokens, the size limit, faults and pending competing writes apply
// to HTTP requests only.
void ConsulServer::Put(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->put(key, value);
}

std::optional<std::string> ConsulServer::Get(const std::string& key) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->kv.find(key);
  if (it == state_->kv.end())
    return std::nullopt;
  return it->second.value;
}

void ConsulServer::Delete(const std::string& key) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->remove(key);
}

// Copies under the lock, so the result is one consistent state and later writes do not change it.
std::map<std::string, std::string> ConsulServer::Snapshot() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  std::map<std::string, std::string> out;
  for (const auto& [key, entry] : state_->kv)
    out.emplace(key, entry.value);
  return out;
}

uint64_t ConsulServer::Index() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->index;
}

void ConsulServer::SetMaxValueSize(size_t bytes) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->maxValueSize = bytes;
}

void ConsulServer::SetMaxTxnSize(size_t bytes) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->maxTxnSize = bytes;
}

void ConsulServer::RegisterService(Instance instance) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->registerInstance(std::move(instance));
}

void ConsulServer::AddEmptyService(const std::string& name) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->emptyServices.insert(name);
}

// An empty token turns the ACL checks off again.
void ConsulServer::SetToken(std::string token) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->token = std::move(token);
}

void ConsulServer::SetDatacenter(std::string name) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->datacenter = std::move(name);
}

// A second call with the same prefix replaces the earlier fault.
void ConsulServer::FailPath(std::string pathPrefix, int status, std::string body) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->faults[std::move(pathPrefix)] = State::Fault{status, std::move(body)};
}

void ConsulServer::HangPath(std::string pathPrefix, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->hangs[std::move(pathPrefix)] = delay;
}

// No value means the other client deletes the key. One write is kept per key, so a second call
// before the PUT replaces the first.
void ConsulServer::WriteBeforeNextPut(const std::string& key, std::optional<std::string> value) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->interleaved[key] = std::move(value);
}

void ConsulServer::SetWriteFault(WriteFault fault) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->writeFault = std::move(fault);
}

void ConsulServer::ClearFaults() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->faults.clear();
  state_->hangs.clear();
  state_->interleaved.clear();
  state_->rateLimited = 0;
  state_->writeFault = WriteFault();
  state_->failingReads.clear();
}

size_t ConsulServer::OpenConnections() const {
  return runner_->connections() != nullptr ? runner_->connections()->Open() : 0;
}

size_t ConsulServer::RefusedConnections() const {
  return runner_->connections() != nullptr ? runner_->connections()->Rejected() : 0;
}

void ConsulServer::LimitConnectionsPerClient(size_t n) {
  if (runner_->connections() != nullptr)
    runner_->connections()->SetPerClientLimit(n);
}

void ConsulServer::LimitRate(size_t count, std::string retryAfter, std::string method) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->rateLimited = count;
  state_->retryAfter = std::move(retryAfter);
  state_->rateLimitedMethod = std::move(method);
}

void ConsulServer::HideFromToken(std::string prefix) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->hidden.push_back(std::move(prefix));
}

std::vector<RecordedRequest> ConsulServer::Requests() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->requests;
}

void ConsulServer::ClearRequests() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->requests.clear();
}

}  // namespace kedo::testsupport

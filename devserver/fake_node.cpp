// FakeNode: GET and PUT of upstream documents with switchable failure modes.
#include "devserver/fake_node.h"

#include <algorithm>
#include <utility>

#include "devserver/json.h"

namespace kedo::testsupport {

// Answers HTTP requests from an in-memory map of documents while tests inspect and steer it from
// other threads. The constructor routes GET, PUT, POST and DELETE to serve(), which records the
// request, applies the current failure mode and then reads or replaces a document. The test-facing
// methods work on the same State, so requests and tests meet only there, under `mu`. A new mode
// applies to requests that have not yet copied the old one.
struct FakeNode::State {
  enum class Mode { kNormal, kFail, kEmptyBody, kHang, kLatency };
  mutable std::mutex mu;
  std::map<std::string, std::string> upstreams;
  std::vector<RecordedRequest> requests;
  Mode mode = Mode::kNormal;
  int failStatus = 0;
  std::string failBody;
  std::string failMethod;
  std::chrono::milliseconds delay{0};
  bool timeAnswers = false;
  std::optional<std::chrono::steady_clock::time_point> answerWritten;
  std::optional<std::chrono::steady_clock::time_point> putArrived;
};

namespace {

constexpr const char* kJson = "application/json";
constexpr const char* kText = "text/plain; charset=utf-8";

void serve(FakeNode::State& st, HttpRunner& runner, const httplib::Request& req,
           httplib::Response& res) {
  RecordedRequest rec = HttpRunner::Record(req);
  // Must follow Record(), which copies the headers: the record keeps the Accept-Encoding that the
  // client sent.
  HttpRunner::DisableCompression(req);
  FakeNode::State::Mode mode;
  std::chrono::milliseconds delay;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    st.requests.push_back(rec);
    // Mode and delay are copied so that the wait below runs without the lock; holding it would
    // block every other request and test call for the whole delay.
    mode = st.mode;
    delay = st.delay;
  }
  using Mode = FakeNode::State::Mode;
  if (mode == Mode::kHang || mode == Mode::kLatency) {
    // Sleep() is false once Stop() begins, so a delayed request then gets 504 too. Otherwise
    // kLatency falls through to the normal answer and kHang never does.
    if (!runner.Sleep(delay) || mode == Mode::kHang) {
      res.status = 504;
      res.set_content("no answer", kText);
      return;
    }
  }
  std::lock_guard<std::mutex> lock(st.mu);
  // With failMethod "PUT", a GET passes on to the normal handling; an empty failMethod matches
  // every method.
  if (mode == Mode::kFail && (st.failMethod.empty() || st.failMethod == req.method)) {
    res.status = st.failStatus;
    res.set_content(st.failBody, kText);
    return;
  }
  static const std::string kPrefix = "/upstream/";
  // Decodes the raw path once, so "/upstream/a%2Fb" names "a/b" and '+' stays. A bad escape leaves
  // the raw path in use.
  std::string path = HttpRunner::PercentDecode(rec.path, false).value_or(rec.path);
  if (path.compare(0, kPrefix.size(), kPrefix) != 0 || path.size() == kPrefix.size()) {
    res.status = 404;
    res.set_content("not found", kText);
    return;
  }
  std::string name = path.substr(kPrefix.size());
  if (req.method == "GET") {
    // Comes before the lookup, so even an unknown name gets 200; PUTs are still stored in this
    // mode.
    if (mode == Mode::kEmptyBody) {
      res.status = 200;
      res.set_header("Content-Length", "0");
      return;
    }
    auto it = st.upstreams.find(name);
    if (it == st.upstreams.end()) {
      res.status = 404;
      res.set_content("upstream " + name + " not found", kText);
      return;
    }
    if (!st.timeAnswers) {
      res.set_content(it->second, kJson);
      return;
    }
    // The provider runs after serve() has released the lock, when a PUT may replace the map entry,
    // so it owns a copy.
    auto doc = std::make_shared<std::string>(it->second);
    res.set_content_provider(
        doc->size(), kJson, [&st, doc](size_t offset, size_t length, httplib::DataSink& sink) {
          if (!sink.write(doc->data() + offset, std::min<size_t>(length, 16384)))
            return false;
          // `length` is what remains: 40000 bytes go out at offsets 0, 16384 and 32768, and the
          // last 7232 reach the end and set the time. A failed write sets none.
          if (offset + std::min<size_t>(length, 16384) == doc->size()) {
            std::lock_guard<std::mutex> written(st.mu);
            st.answerWritten = std::chrono::steady_clock::now();
          }
          return true;
        });
    return;
  }
  if (req.method == "PUT") {
    // PUTs answered by kFail or kHang have returned before this and leave the time unchanged.
    st.putArrived = std::chrono::steady_clock::now();
    st.upstreams[name] = req.body;
    res.set_content("{\"result\":\"ok\"}", kJson);
    return;
  }
  res.status = 405;
  res.set_header("Allow", "GET,PUT");
  res.set_content("method " + req.method + " not allowed", kText);
}

}  // namespace

FakeNode::FakeNode(std::string host, int port)
    : state_(std::make_shared<State>()), host_(std::move(host)) {
  auto handle = [state = state_, runner = &runner_](const httplib::Request& req,
                                                    httplib::Response& res) {
    serve(*state, *runner, req, res);
  };
  // Unlike ".*", this also matches line breaks in a decoded path, so such requests are recorded
  // too.
  const std::string any = "[\\s\\S]*";
  auto& svr = runner_.server();
  svr.Get(any, handle);
  svr.Put(any, handle);
  svr.Post(any, handle);
  svr.Delete(any, handle);
  // Handlers must be registered before this, since serving begins inside Start().
  ok_ = runner_.Start(host_, port, 8);  // one client per node at a time, mostly
}

FakeNode::~FakeNode() {
  // Joins the serving thread while state_ and host_ still exist; runner_ is declared first and so
  // destroyed last.
  runner_.Stop();
}

void FakeNode::SetUpstream(const std::string& name, std::string jsonText) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->upstreams[name] = std::move(jsonText);
}

std::optional<std::string> FakeNode::Upstream(const std::string& name) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->upstreams.find(name);
  if (it == state_->upstreams.end())
    return std::nullopt;
  return it->second;
}

// Both arguments are pasted in unescaped: "a" and "[]" give
// {"cluster":[{"name":"a","servers":[]}],"version":1}.
std::string FakeNode::NodeDocument(std::string_view name, std::string_view serversJson) {
  std::string doc = "{\"cluster\":[{\"name\":\"";
  doc += name;
  doc += "\",\"servers\":";
  doc += serversJson;
  doc += "}],\"version\":1}";
  return doc;
}

bool FakeNode::Drift(const std::string& name, std::string_view serversJson) {
  std::optional<Json> servers = ParseJson(serversJson);
  if (!servers)
    return false;
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->upstreams.find(name);
  if (it == state_->upstreams.end())
    return false;
  std::optional<Json> doc = ParseJson(it->second);
  // The order matters: each test makes the next index valid, as the non-const operator[] would
  // insert missing members or throw on a wrong type.
  if (!doc || !doc->is_object() || !doc->contains("cluster") || !(*doc)["cluster"].is_array() ||
      (*doc)["cluster"].empty() || !(*doc)["cluster"][0].is_object() ||
      !(*doc)["cluster"][0].contains("servers")) {
    return false;
  }
  (*doc)["cluster"][0]["servers"] = std::move(*servers);
  // Re-encoding keeps the member order but drops the stored text's whitespace.
  it->second = EncodeJson(*doc);
  return true;
}

void FakeNode::FailWith(int status, std::string body, std::string method) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->mode = State::Mode::kFail;
  state_->failStatus = status;
  state_->failBody = std::move(body);
  state_->failMethod = std::move(method);
}

void FakeNode::EmptyBody() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->mode = State::Mode::kEmptyBody;
}

void FakeNode::Hang(std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->mode = State::Mode::kHang;
  state_->delay = d;
}

void FakeNode::Latency(std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->mode = State::Mode::kLatency;
  state_->delay = d;
}

void FakeNode::TimeAnswers() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->timeAnswers = true;
}

std::optional<std::chrono::steady_clock::time_point> FakeNode::AnswerWrittenAt() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->answerWritten;
}

std::optional<std::chrono::steady_clock::time_point> FakeNode::PutArrivedAt() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->putArrived;
}

void FakeNode::ClearFaults() {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Only the mode is reset. A request already held by Hang() keeps its copied mode and still gets
  // 504; timed answers stay on.
  state_->mode = State::Mode::kNormal;
}

std::vector<RecordedRequest> FakeNode::Requests() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Includes requests answered with a failure, as recording precedes every mode check.
  return state_->requests;
}

void FakeNode::ClearRequests() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->requests.clear();
}

}  // namespace kedo::testsupport

// Exception-free YAML document loading on top of yaml-cpp.
#include "yaml/document.h"

#include <yaml-cpp/anchor.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>

#include <exception>
#include <sstream>

namespace kedo::yaml {
namespace {

std::string lineError(int line, std::string_view reason) {
  std::string msg = "yaml: line ";
  msg += std::to_string(line);
  msg += ": ";
  msg += reason;
  return msg;
}

std::string kindOf(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Scalar:
      return "the scalar \"" + node.Scalar() + "\"";
    default:
      return "null";
  }
}

// Walks the documents of a text without building them, to find syntax errors anywhere in it. The
// parser leaves a token it cannot place in a document (a stray "," or "]") where it is, and then
// starts every further document at that same token, so a walk that only asks for the next
// document never ends: every document must start further on than the one before it.
class DocumentWalk : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark& mark) override {
    stuck_ = documents_ > 0 && mark.pos <= lastStart_.pos;
    lastStart_ = mark;
    ++documents_;
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}

  size_t documents() const { return documents_; }
  bool stuck() const { return stuck_; }
  const YAML::Mark& lastStart() const { return lastStart_; }

 private:
  size_t documents_ = 0;
  bool stuck_ = false;
  YAML::Mark lastStart_;
};

}  // namespace

Result<YAML::Node> LoadDocument(std::string_view text) {
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    DocumentWalk walk;
    while (parser.HandleNextDocument(walk)) {
      if (walk.stuck()) {
        return Error(lineError(walk.lastStart().line + 1, "did not find expected node content"));
      }
    }
    if (walk.documents() == 0) {
      return Error("EOF");
    }
    // The first document alone: the single-document load stops after it.
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) {
      return Error("yaml: " + e.msg);
    }
    return Error(lineError(e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return Error(std::string("yaml: ") + e.what());
  }
}

Error ShapeError(const YAML::Node& node, std::string_view what) {
  std::string reason = "cannot unmarshal " + kindOf(node) + " into ";
  reason += what;
  const YAML::Mark mark = node.Mark();
  if (mark.is_null()) {
    return Error("yaml: " + reason);
  }
  return Error(lineError(mark.line + 1, reason));
}

Result<std::string> ScalarText(const YAML::Node& node, std::string_view what) {
  if (!node.IsDefined() || node.IsNull()) {
    return std::string();
  }
  if (!node.IsScalar()) {
    return ShapeError(node, what);
  }
  return node.Scalar();
}

}  // namespace kedo::yaml

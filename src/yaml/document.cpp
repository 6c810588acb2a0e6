// Exception-free YAML document loading on top of yaml-cpp.
#include "yaml/document.h"

#include <exception>
#include <vector>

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

}  // namespace

Result<YAML::Node> LoadDocument(std::string_view text) {
  try {
    std::vector<YAML::Node> docs = YAML::LoadAll(std::string(text));
    if (docs.empty()) {
      return Error("EOF");
    }
    return docs.front();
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

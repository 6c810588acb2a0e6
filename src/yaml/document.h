// Reading YAML documents without exceptions, with errors in the program's own form.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace kedo::yaml {

// Parses the first document of `text`. Fails with "EOF" when the text holds no document at all
// (empty, blanks or comments only) and with "yaml: line <n>: <reason>" when it is malformed.
Result<YAML::Node> LoadDocument(std::string_view text);

// The error "yaml: line <n>: cannot unmarshal <kind of node> into <what>", for a node of the
// wrong shape; <n> is the node's line.
Error ShapeError(const YAML::Node& node, std::string_view what);

// The text of a scalar node; a null or missing node gives "". Other nodes give ShapeError.
Result<std::string> ScalarText(const YAML::Node& node, std::string_view what);

}  // namespace kedo::yaml

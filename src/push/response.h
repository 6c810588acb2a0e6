// Response: the outcome of one request to a service node.
#pragma once

#include <string>

#include "base/error.h"

namespace kedo::push {

struct Response {
  std::string Host;  // the node address the request went to
  std::string Body;  // the answer body; empty on failure
  Error Err;         // empty on success
};

}  // namespace kedo::push

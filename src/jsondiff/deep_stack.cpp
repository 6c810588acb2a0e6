// Deep-stack helper thread for recursion over very deeply nested documents.
#include "jsondiff/deep_stack.h"

#include <pthread.h>

#include <utility>
#include <vector>

namespace kedo::jsondiff {

namespace {

// Depths up to this fit the default stack of any thread comfortably.
constexpr size_t kShallowDepth = 200;
// Generous room per nesting level for the comparison and the formatter (a few frames each), and
// a fixed base. The memory is only reserved; pages are used as the recursion reaches them.
constexpr size_t kStackPerLevel = 16 * 1024;
constexpr size_t kStackBase = 8 * 1024 * 1024;

void* trampoline(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

size_t nestingDepth(const json::Value& value) {
  size_t deepest = 0;
  std::vector<std::pair<const json::Value*, size_t>> stack{{&value, 0}};
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (v->IsArray()) {
      ++depth;
      for (const auto& item : v->AsArray()) {
        if (item.IsArray() || item.IsObject())
          stack.emplace_back(&item, depth);
      }
    } else if (v->IsObject()) {
      ++depth;
      for (const auto& member : v->AsObject()) {
        if (member.second.IsArray() || member.second.IsObject()) {
          stack.emplace_back(&member.second, depth);
        }
      }
    }
    if (depth > deepest)
      deepest = depth;
  }
  return deepest;
}

// The comparison and the formatter recurse once per nesting level, which keeps them simple, but
// the reader accepts nesting far deeper than the usual 8 MiB main stack (or a thread's)
// holds. Rather than rewrite both as explicit-stack loops, a deep input runs them on a thread
// whose stack is sized for its depth; shallow inputs, nearly all of them, pay nothing.
void runWithStackFor(size_t depth, const std::function<void()>& work) {
  if (depth <= kShallowDepth) {
    work();
    return;
  }
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    work();
    return;
  }
  pthread_t thread;
  bool started =
      pthread_attr_setstacksize(&attr, kStackBase + depth * kStackPerLevel) == 0 &&
      pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&work)) == 0;
  pthread_attr_destroy(&attr);
  if (!started) {
    work();
    return;
  }
  pthread_join(thread, nullptr);
}

}  // namespace kedo::jsondiff

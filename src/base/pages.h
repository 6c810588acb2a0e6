// Page hints for large buffers that are written once, front to back.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kedo {

// Asks the kernel to back the buffer [p, p + n) with huge pages, which spares most of the page
// faults that would otherwise cost more than filling a large buffer once (a 10 MB buffer takes
// 2,560 faults in small pages, 5 in huge ones). Buffers too small to hold an aligned huge page
// are populated in one call instead. A hint only: failure changes nothing.
inline void AdviseHugePages(const void* p, size_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (n < 2 * kHuge) {
#if defined(MADV_POPULATE_WRITE)
    constexpr uintptr_t kPage = 4096;
    uintptr_t b = (reinterpret_cast<uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
    uintptr_t e = (reinterpret_cast<uintptr_t>(p) + n) & ~(kPage - 1);
    if (n >= 16 * kPage && e > b)
      madvise(reinterpret_cast<void*>(b), e - b, MADV_POPULATE_WRITE);
#endif
    return;
  }
  uintptr_t b = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t e = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHuge - 1);
  if (e > b)
    madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
#if defined(MADV_POPULATE_WRITE)
  // The part before the aligned middle (up to 2 MB, 512 faults in small pages) is written
  // first: it is populated in one call. The part after it is left to fault in, since a buffer
  // reserved for an upper bound may never reach it.
  constexpr uintptr_t kPage = 4096;
  uintptr_t head = (reinterpret_cast<uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
  if (b > head)
    madvise(reinterpret_cast<void*>(head), b - head, MADV_POPULATE_WRITE);
#endif
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace kedo

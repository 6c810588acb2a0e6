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
  // The parts before and after the aligned middle (up to 2 MB each, 512 faults each in small
  // pages) are populated in one call each.
  constexpr uintptr_t kPage = 4096;
  uintptr_t head = (reinterpret_cast<uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
  uintptr_t tail = (reinterpret_cast<uintptr_t>(p) + n) & ~(kPage - 1);
  if (b > head)
    madvise(reinterpret_cast<void*>(head), b - head, MADV_POPULATE_WRITE);
  if (tail > e)
    madvise(reinterpret_cast<void*>(e), tail - e, MADV_POPULATE_WRITE);
#endif
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace kedo

#pragma once
// Large text and byte buffers on huge pages where the system offers them:
// faulting in tens of megabytes page by page costs as much as coding them.
#include <sys/mman.h>

#include <cstdint>
#include <string>

namespace plovrin::image {

inline void reserve_large(std::string& buffer, size_t size) {
  buffer.reserve(size);
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  auto start = reinterpret_cast<uintptr_t>(buffer.data());
  auto begin = (start + kHuge - 1) & ~(kHuge - 1);
  auto end = (start + buffer.capacity()) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace plovrin::image

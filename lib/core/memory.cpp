#include "core/memory.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace corvane::core {

void advise_huge_pages(const void* data, std::size_t bytes) noexcept {
    constexpr std::uintptr_t block = std::uintptr_t{2} << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (start + block - 1) & ~(block - 1);
    const std::uintptr_t last = (start + bytes) & ~(block - 1);
    if (last <= first) return;
    // The memory is ours and madvise only hints; a refusal leaves ordinary pages.
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace corvane::core

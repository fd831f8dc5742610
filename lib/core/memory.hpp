#pragma once

// Hints about how the program will use its own memory.

#include <cstddef>

namespace corvane::core {

// A large buffer about to be filled from start to end: asks the kernel to back
// the whole 2 MiB blocks inside it with huge pages, so that filling it faults
// once per block instead of once per 4 KiB page (a 64 MiB file and its
// records otherwise spend most of their time in page faults). Only a hint:
// where the kernel declines, nothing changes.
void advise_huge_pages(const void* data, std::size_t bytes) noexcept;

}  // namespace corvane::core

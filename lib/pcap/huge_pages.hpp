#pragma once

// The per-packet and per-flow tables are tens of megabytes written once, in
// order. Faulting them in 4 KiB at a time cost more than filling them (a page
// fault is dear in a virtual machine); backed by 2 MiB pages where the kernel
// allows, a first write faults once per 2 MiB instead. Untouched capacity
// stays unbacked either way.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane::pcap {

template <typename T>
void reserve_huge(std::vector<T>& v, std::size_t n) {
    v.reserve(n);
    constexpr std::size_t huge = std::size_t{2} << 20;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(v.data());
    const std::uintptr_t begin = (start + page - 1) & ~(page - 1);
    const std::uintptr_t end = (start + v.capacity() * sizeof(T)) & ~(page - 1);
    // Only a hint: where it is refused the pages are small, and nothing else changes.
    if (end > begin && end - begin >= huge)
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace corvane::pcap

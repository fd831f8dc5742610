#pragma once

// The per-packet and per-flow tables are tens of megabytes written once, in
// order. Faulting them in 4 KiB at a time cost more than filling them (a page
// fault is dear in a virtual machine); backed by 2 MiB pages where the kernel
// allows, a first write faults once per 2 MiB instead. Untouched capacity
// stays unbacked either way.

#include <cstddef>
#include <vector>

#include "core/memory.hpp"

namespace corvane::pcap {

template <typename T>
void reserve_huge(std::vector<T>& v, std::size_t n) {
    v.reserve(n);
    core::advise_huge_pages(v.data(), v.capacity() * sizeof(T));
}

}  // namespace corvane::pcap

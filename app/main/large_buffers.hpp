#pragma once

#include <malloc.h>

#include "rt/thread_heap.hpp"

namespace corvane::app {

// A reply of megabytes (an API body, say) is gathered in one buffer and turned
// into its reply text in another. By default glibc maps each such buffer
// afresh, faults it in page by page and unmaps it again, which costs more than
// receiving the body, the more so when one thread allocates and frees them
// all. These are the ceilings glibc's own adaptive thresholds reach (32 MiB on
// 64-bit, and twice that for trimming), set from the start. A heap that grows
// does so by 64 MiB at a time: the address space is made usable ahead of the
// allocations, so the huge pages a thread's heap is advised to use (see
// rt/thread_heap.hpp) fit in it as it fills; pages never touched cost nothing.
inline void keep_large_buffers_on_heap() {
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
    ::mallopt(M_TOP_PAD, 64 << 20);
    rt::advise_thread_heap();
}

}  // namespace corvane::app

#pragma once

#include <malloc.h>

namespace corvane::app {

// A reply of megabytes (an API body, say) is gathered in one buffer and turned
// into its reply text in another. By default glibc maps each such buffer
// afresh, faults it in page by page and unmaps it again, which costs more than
// receiving the body, the more so when one thread allocates and frees them
// all. These are the ceilings glibc's own adaptive thresholds reach (32 MiB on
// 64-bit, and twice that for trimming), set from the start.
inline void keep_large_buffers_on_heap() {
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace corvane::app

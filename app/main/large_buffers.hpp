#pragma once

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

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

namespace detail {
inline constexpr const char* huge_heap_marker = "CORVANE_HUGE_PAGE_HEAP";
}

// A request of megabytes (an import's devices) is read, turned into records and
// written out again in tens of megabytes of fresh heap, and each 4 KiB page
// first touched is a page fault, dear on a virtual machine, where they were a
// large share of such a request's time. glibc backs its heap with huge pages
// only when told so as the process starts, through GLIBC_TUNABLES; so the
// process starts itself once more with them set (the caller's own tunables
// after them, so they win). The restarted process hands the environment back
// as it found it (restore_environment_after_heap_restart), so nothing it
// starts inherits them.
// Under valgrind the restart would leave the tool, so there is none.
inline void restart_with_huge_page_heap(char** argv) {
    if (std::getenv(detail::huge_heap_marker)) return;
    if (const char* preload = std::getenv("LD_PRELOAD");
        preload && std::string_view(preload).find("vgpreload") != std::string_view::npos)
        return;
    const char* before = std::getenv("GLIBC_TUNABLES");
    std::string tunables = "glibc.malloc.hugetlb=1:glibc.malloc.top_pad=67108864";
    if (before && *before) tunables.append(":").append(before);
    // "+" and the caller's value, or "-" where there was none.
    const std::string saved = before ? std::string("+") + before : std::string("-");
    if (::setenv(detail::huge_heap_marker, saved.c_str(), 1) != 0) return;
    if (::setenv("GLIBC_TUNABLES", tunables.c_str(), 1) == 0) ::execv("/proc/self/exe", argv);
    // Not restarted: go on with the heap as it is and the environment as it was.
    if (before)
        ::setenv("GLIBC_TUNABLES", before, 1);
    else
        ::unsetenv("GLIBC_TUNABLES");
    ::unsetenv(detail::huge_heap_marker);
}

inline void restore_environment_after_heap_restart() {
    const char* saved = std::getenv(detail::huge_heap_marker);
    if (!saved) return;
    if (saved[0] == '+')
        ::setenv("GLIBC_TUNABLES", saved + 1, 1);
    else
        ::unsetenv("GLIBC_TUNABLES");
    ::unsetenv(detail::huge_heap_marker);
}

}  // namespace corvane::app

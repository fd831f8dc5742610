#pragma once

#include <cstddef>

namespace corvane::rt {

// Freed memory a malloc heap keeps rather than gives back: glibc's trim
// threshold and top pad, set at start-up (app/main/large_buffers.hpp) so that
// buffers of megabytes are not faulted in afresh for every request. As a
// thread's heap is never larger than this, a thread's heap never shrinks by
// itself, and malloc_trim leaves the free top of a thread's heap alone: the
// memory a burst of work touched stays with the thread that did it.
inline constexpr std::size_t kept_free_heap = std::size_t{64} << 20;

// Work of megabytes (an import's devices, a large inventory read or listed) is
// thousands of small allocations from the calling thread's malloc heap, and
// each 4 KiB page of it first touched is a page fault, dear on a virtual
// machine. This asks the kernel to back that heap past its first 2 MiB with
// huge pages, so a heap that grows large faults once per 2 MiB while one that
// stays small keeps ordinary pages and costs no more memory. The main thread's
// heap is first made to reach 64 MiB ahead (address space only), as that heap
// grows in pieces the advice would not cover. Called by each thread the
// runtime starts and by the main thread at start-up (after the heap's growth
// step is set). Only a hint: where the kernel declines, nothing changes.
void advise_thread_heap() noexcept;

// A round that gives the heaps' free memory back to the system, for a moment
// when what the work held has gone (a terminal session closed). Between
// begin_heap_release and end_heap_release the heaps keep nothing once freed;
// each thread whose heap is to shrink calls release_thread_heap meanwhile (a
// free is the only thing that shrinks a thread's heap); the end gives back
// the free pages of every heap and keeps kept_free_heap again. Rounds may
// overlap; the last to end restores the settings.
void begin_heap_release() noexcept;
void release_thread_heap() noexcept;
void end_heap_release() noexcept;

}  // namespace corvane::rt

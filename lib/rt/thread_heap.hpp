#pragma once

namespace corvane::rt {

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

}  // namespace corvane::rt

#include "rt/thread_heap.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace corvane::rt {

namespace {

// A thread's malloc heap is one reservation of this size at an address aligned
// to it, made usable from its start as it grows.
constexpr std::uintptr_t heap_reservation = std::uintptr_t{64} << 20;
constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;

enum class Heap { other, thread, main };

struct Mapping {
    Heap heap = Heap::other;
    std::uintptr_t start = 0;
};

// The mapping that holds `at`, and what kind of heap it is.
Mapping mapping_of(std::uintptr_t at) {
    Mapping found;
    std::FILE* maps = std::fopen("/proc/self/maps", "re");
    if (!maps) return found;
    char line[512];
    while (std::fgets(line, sizeof line, maps)) {
        unsigned long start = 0, end = 0;
        int path_at = 0;
        // start-end perms offset dev inode [path]
        if (std::sscanf(line, "%lx-%lx %*s %*s %*s %*s %n", &start, &end, &path_at) != 2) continue;
        if (at < start || at >= end) continue;
        const char* path = line + path_at;
        found.start = start;
        if (std::strncmp(path, "[heap]", 6) == 0)
            found.heap = Heap::main;
        else if ((*path == '\n' || *path == '\0') && start % heap_reservation == 0)
            found.heap = Heap::thread;
        break;
    }
    std::fclose(maps);
    return found;
}

void advise(std::uintptr_t from, std::uintptr_t to) {
    from = (from + huge_page - 1) & ~(huge_page - 1);
    if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace

void advise_thread_heap() noexcept {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer's own allocator serves malloc: its mappings are no heaps
    // of this kind.
    return;
#endif
    void* probe = std::malloc(1);
    if (!probe) return;
    const auto at = reinterpret_cast<std::uintptr_t>(probe);
    std::free(probe);
    const Mapping m = mapping_of(at);
    switch (m.heap) {
        case Heap::thread:
            // The part not yet usable is mapped too; the advice stays with it as
            // it is made usable.
            advise(m.start + huge_page, m.start + heap_reservation);
            break;
        case Heap::main: {
            // Each growth of the main heap is a mapping of its own that the advice
            // would miss: a block just larger than its free top makes it grow once,
            // by the block and the growth step, and freeing it keeps the room.
            if (void* ahead = std::malloc(::mallinfo2().keepcost + 1)) std::free(ahead);
            advise(m.start + huge_page, reinterpret_cast<std::uintptr_t>(::sbrk(0)));
            break;
        }
        case Heap::other:
            break;
    }
}

}  // namespace corvane::rt

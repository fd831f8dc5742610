#pragma once

// For tests of zeroizing code: an allocator that sees every buffer freed and
// records whether it was wiped first. Buffers start as garbage, so a wipe is
// told apart from bytes that were never written.

#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>

namespace corvane::testing {

struct FreedBuffers {
    static inline std::size_t allocated = 0;
    static inline std::size_t freed = 0;
    static inline std::size_t freed_dirty = 0;  // freed with a non-zero byte left in it
    static void reset() { allocated = freed = freed_dirty = 0; }
};

template <class T>
struct WipeCheckingAllocator {
    using value_type = T;
    using is_always_equal = std::true_type;
    WipeCheckingAllocator() = default;
    template <class U>
    WipeCheckingAllocator(const WipeCheckingAllocator<U>&) {}

    T* allocate(std::size_t n) {
        ++FreedBuffers::allocated;
        T* p = std::allocator<T>().allocate(n);
        std::memset(static_cast<void*>(p), 0xA5, n * sizeof(T));
        return p;
    }
    void deallocate(T* p, std::size_t n) {
        ++FreedBuffers::freed;
        const auto* bytes = reinterpret_cast<const unsigned char*>(p);
        for (std::size_t i = 0; i < n * sizeof(T); ++i)
            if (bytes[i] != 0) {
                ++FreedBuffers::freed_dirty;
                break;
            }
        std::allocator<T>().deallocate(p, n);
    }
    bool operator==(const WipeCheckingAllocator&) const = default;
};

}  // namespace corvane::testing

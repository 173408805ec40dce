// Memory that holds key material or PINs: wiped before it is released.
#ifndef QV_COMMON_SECURE_H
#define QV_COMMON_SECURE_H

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace qv {

// Overwrites n bytes at p with zeros in a way the compiler cannot drop.
void wipe(void *p, std::size_t n) noexcept;

// Allocator whose blocks are wiped before they go back to the heap.
template <class T> struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U> WipingAllocator(const WipingAllocator<U> &) noexcept {}
    T *allocate(std::size_t n) { return static_cast<T *>(::operator new(n * sizeof(T))); }
    void deallocate(T *p, std::size_t n) noexcept {
        wipe(p, n * sizeof(T));
        ::operator delete(p);
    }
    template <class U> bool operator==(const WipingAllocator<U> &) const noexcept { return true; }
};

// A byte string that is wiped when it shrinks its storage or dies.
using SecureBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// Base for heap objects holding secrets (operation contexts, key schedules):
// the whole object, as allocated for its dynamic type, is wiped on delete.
struct Wiped {
    static void operator delete(void *p, std::size_t n) noexcept {
        wipe(p, n);
        ::operator delete(p);
    }
};

// A fixed-size stack buffer that is wiped when it leaves scope.
template <std::size_t N> struct WipedArray {
    std::uint8_t bytes[N]{};
    WipedArray() = default;
    WipedArray(const WipedArray &) = delete;
    WipedArray &operator=(const WipedArray &) = delete;
    ~WipedArray() { wipe(bytes, N); }
    std::uint8_t *data() noexcept { return bytes; }
    const std::uint8_t *data() const noexcept { return bytes; }
    static constexpr std::size_t size() noexcept { return N; }
};

} // namespace qv

#endif

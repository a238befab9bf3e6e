// Text that carries secrets (hex keys in UAPI requests and answers). Its
// memory is wiped whenever it is released, also when the string grows and
// moves to a larger buffer, so no copy of a key stays behind in freed memory.
// Strings short enough for the in-object buffer are not wiped; a key in
// text form is always longer.
#pragma once

#include <string.h>  // explicit_bzero

#include <cstddef>
#include <memory>
#include <string>

namespace velmora {

template <class T, class Base = std::allocator<T>>
struct WipingAllocator : Base {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = WipingAllocator<U, typename std::allocator_traits<Base>::template rebind_alloc<U>>;
    };

    WipingAllocator() = default;
    template <class U, class B>
    WipingAllocator(const WipingAllocator<U, B>&) {}

    T* allocate(size_t n) { return Base::allocate(n); }
    void deallocate(T* p, size_t n) {
        explicit_bzero(p, n * sizeof(T));
        Base::deallocate(p, n);
    }
    friend bool operator==(const WipingAllocator&, const WipingAllocator&) { return true; }
};

using SecretText = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// Wipes the text in place and empties it (its buffer is kept for reuse).
inline void wipe(SecretText& text) {
    explicit_bzero(text.data(), text.size());
    text.clear();
}

}  // namespace velmora

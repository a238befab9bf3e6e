/*
 * Puts a recording allocator beneath WipingAllocator and checks that the buffers a string gives
 * back hold only NUL bytes at that moment.
 */
#include "platform/secret_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace velmora {
namespace {

// Records what every released buffer held at the moment it was released.
struct RecordingAllocator : std::allocator<char> {
    // Rebinding must lead back to this type; a plain std::allocator in its place would record
    // nothing.
    template <class U>
    struct rebind {
        using other = RecordingAllocator;
    };
    // Static because containers copy their allocators, so the test clears it first.
    static inline std::vector<std::string> released;
    void deallocate(char* p, size_t n) {
        // Copies all n bytes before they are freed, including capacity beyond the text.
        released.emplace_back(p, n);
        std::allocator<char>::deallocate(p, n);
    }
};

using RecordedText = std::basic_string<char, std::char_traits<char>, WipingAllocator<char, RecordingAllocator>>;

TEST(SecretText, EveryReleasedBufferIsWiped) {
    RecordingAllocator::released.clear();
    {
        RecordedText text = "private_key=";
        // Growing moves the text to larger buffers several times.
        for (int i = 0; i < 40; ++i) text += "e84b5a6d2717c1003a13b431570353dbaca9146cf150c5f8575680feba52027a\n";
        RecordedText copy = text;
        copy.clear();
        copy.shrink_to_fit();
    }
    // Without a minimum count, the loop below would pass on an empty list.
    ASSERT_GE(RecordingAllocator::released.size(), 3u);
    for (const std::string& block : RecordingAllocator::released)
        EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; }))
            << "a released buffer still held: " << block.substr(0, 40);
}

}  // namespace
}  // namespace velmora

#include <gtest/gtest.h>

#include "wireguard/core/core.h"

namespace velmora::wg {
namespace {

TEST(Endpoint, ParsesAndPrintsBothFamilies) {
    for (std::string_view text : {"1.2.3.4:51820", "[::1]:51820", "[fe80::1%3]:1", "0.0.0.0:0"}) {
        auto e = Endpoint::parse(text);
        ASSERT_TRUE(e) << text;
        EXPECT_EQ(e->text(), text);
        EXPECT_TRUE(*e == *Endpoint::parse(text));
    }
    EXPECT_FALSE(*Endpoint::parse("1.2.3.4:1") == *Endpoint::parse("1.2.3.4:2"));
}

TEST(Endpoint, RejectsMalformed) {
    for (std::string_view text : {"", "1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "host:1", "[::1]", "[::1:5",
                                  "::1:5", "1.2.3.4:-1", "[::1]:x", "1.2.3.4:12a"}) {
        EXPECT_FALSE(Endpoint::parse(text)) << text;
    }
}

}  // namespace
}  // namespace velmora::wg

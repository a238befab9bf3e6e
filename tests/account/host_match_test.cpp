/*
 * Checks how isSameHost compares the host identifier in a registered device string with the
 * identity readings of the running machine. Small helpers build readings in the three states, and
 * a table pairs registered strings with ordered lists of them. The order matters: an unreadable
 * first source leaves a mismatch open, while one below a readable source does not. A second test
 * checks the text of the resulting error.
 */
#include "account/host_match.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using State = IdentityReading::State;

IdentityReading value(std::string source, std::string v) { return {std::move(source), State::Value, std::move(v), ""}; }
IdentityReading absent(std::string source) { return {std::move(source), State::Absent, "", ""}; }
IdentityReading unreadable(std::string source) { return {std::move(source), State::Unreadable, "", "Permission denied"}; }

const std::string kDmi = "4c4c4544-0042-3510-8052-b4c04f565931";
const std::string kMachine = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";

struct Case {
    const char* name;
    std::string regdev;
    std::vector<IdentityReading> sources;
    // Undecided stands for an error result, kept apart from Different because checkAccess deletes
    // the device on a plain mismatch.
    enum { Same, Different, Undecided } want;
};

TEST(IsSameHost, DecidesOnlyWhatThisRunCanKnow) {
    const std::string mine = "linux:" + kDmi + ":box:0.0.1";
    const std::string asUser = "linux:" + kMachine + ":box:0.0.1";
    const std::string other = "linux:ffffffff-0000-0000-0000-000000000000:other:0.0.1";
    // In ":::0.0.1" the identifier field is empty, which equals what a host without any source
    // has, hence Same. With no ':' there is no field to compare, so the result is an error
    // whatever the sources say.
    const std::vector<Case> cases = {
        {"first source matches", mine, {value("dmi", kDmi), value("machine-id", kMachine)}, Case::Same},
        {"a lower source matches (registered by a user, run as root)", asUser,
         {value("dmi", kDmi), value("machine-id", kMachine)}, Case::Same},
        {"no source matches, all readable", other, {value("dmi", kDmi), value("machine-id", kMachine)},
         Case::Different},
        {"no source matches, first missing", other, {absent("dmi"), value("machine-id", kMachine)}, Case::Different},
        {"no match while the first source is unreadable", mine, {unreadable("dmi"), value("machine-id", kMachine)},
         Case::Undecided},
        {"unreadable source below the one in use does not matter", other,
         {value("dmi", kDmi), unreadable("machine-id")}, Case::Different},
        {"case differs", "linux:" + std::string("4C4C4544-0042-3510-8052-B4C04F565931") + ":box:0.0.1",
         {value("dmi", kDmi)}, Case::Different},
        {"no source at all and an empty registered id", ":::0.0.1", {absent("dmi"), absent("machine-id")}, Case::Same},
        {"no source at all, registered id not empty", mine, {absent("dmi"), absent("machine-id")}, Case::Different},
        {"no ':' in the registered string", "", {value("dmi", kDmi)}, Case::Undecided},
        {"no ':' and nothing readable", "garbage", {absent("dmi")}, Case::Undecided},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = isSameHost(c.regdev, c.sources);
        // The ASSERT comes before value(), so an unexpected error ends the test with its message
        // instead of reading a value that is not there.
        switch (c.want) {
            case Case::Same: ASSERT_TRUE(r.isOk()) << r.message(); EXPECT_TRUE(r.value()); break;
            case Case::Different: ASSERT_TRUE(r.isOk()) << r.message(); EXPECT_FALSE(r.value()); break;
            case Case::Undecided: EXPECT_FALSE(r.isOk()); break;
        }
    }
}

TEST(IsSameHost, UndecidedNamesTheCause) {
    auto r = isSameHost("linux:x:box:0.0.1", {unreadable("/sys/class/dmi/id/product_uuid"), value("machine-id", "y")});
    ASSERT_FALSE(r.isOk());
    EXPECT_NE(r.message().find("/sys/class/dmi/id/product_uuid"), std::string::npos);
    EXPECT_NE(r.message().find("run as the user who logged in"), std::string::npos);
}

}  // namespace
}  // namespace velmora

// The host identifier's sources and their order, the registration string,
// its signature and the host-identifier field.
#include "api/device_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <fstream>

#include "api/device_info.h"
#include "tests/support/test_pki.h"

namespace velmora::api {
namespace {

using State = IdentitySource::State;

// Identity files in a temporary directory. A source given as nullptr is
// missing; kUnreadable makes it a directory, which open() accepts and read()
// refuses even for root.
constexpr const char* kUnreadable = "<unreadable>";

// The directory lives as long as this object, so the object must outlive each use of the paths it
// hands out.
class IdentityFiles {
public:
    IdentityFiles() {
        auto dir = test::TempDir::create("velmora-identity");
        EXPECT_TRUE(dir) << dir.message();
        dir_.emplace(std::move(dir.value()));
    }
    // Each call rewrites the same three paths. Sources returned by an earlier call therefore see
    // the files of the latest one.
    IdentitySources make(const char* product, const char* machine, const char* boot) {
        return {put("product_uuid", product), put("machine-id", machine), put("boot_id", boot)};
    }

private:
    std::string put(const std::string& name, const char* content) {
        std::string path = dir_->path() + "/" + name;
        // What an earlier call left is cleared first, be it a file or a directory. A leftover
        // directory would keep the stream below from opening the path, and a leftover file would
        // make a missing source look present.
        std::remove(path.c_str());
        ::rmdir(path.c_str());
        // This compares pointers, not text, so callers must pass kUnreadable itself.
        if (content == kUnreadable) {
            ::mkdir(path.c_str(), 0700);
        } else if (content != nullptr) {
            // An empty string still creates a file, one without content. Only nullptr leaves the
            // source missing.
            std::ofstream(path) << content;
        }
        // The path is returned even when nothing was created there, which is how a missing source
        // is expressed.
        return path;
    }
    std::optional<test::TempDir> dir_;
};

TEST(IdentitySources, FirstSourceThatYieldsAnIdentifierWins) {
    // Only the first line of a source counts. Product and boot identifiers are lowered, but a
    // machine id keeps its letter case: its 32 digits are just cut into groups of 8, 4, 4, 4 and
    // 12, so a tail of 456789ABCDEF stays in capitals. A machine id of 16 digits is passed over
    // for the boot id.
    struct Case {
        const char* name;
        const char* product;
        const char* machine;
        const char* boot;
        const char* hostId;
    } cases[] = {
        {"product uuid lowered", "4C4C4544-0042-AB10\nsecond line\n", "0123456789abcdef0123456789abcdef\n", "boot\n",
         "4c4c4544-0042-ab10"},
        {"product uuid without line feed", "ABC", nullptr, nullptr, "abc"},
        {"unreadable product uuid falls through", kUnreadable, "0123456789abcdef0123456789ABCDEF\n", "boot\n",
         "01234567-89ab-cdef-0123-456789ABCDEF"},
        {"missing product uuid falls through", nullptr, "0123456789abcdef0123456789abcdef\n", "boot\n",
         "01234567-89ab-cdef-0123-456789abcdef"},
        {"empty product uuid falls through", "\nlater\n", "0123456789abcdef0123456789abcdef", "boot\n",
         "01234567-89ab-cdef-0123-456789abcdef"},
        {"machine id of wrong length falls through", nullptr, "0123456789abcdef\n", "B00T-ID\n", "b00t-id"},
        {"unreadable machine id falls through", nullptr, kUnreadable, "b\n", "b"},
        {"nothing yields", kUnreadable, "", "\n", ""},
        {"nothing exists", nullptr, nullptr, nullptr, ""},
    };
    IdentityFiles files;
    for (const auto& c : cases) {
        IdentitySources sources = files.make(c.product, c.machine, c.boot);
        EXPECT_EQ(currentHostId(sources), c.hostId) << c.name;
        // The device model must carry the same identifier as the direct call, or the two would
        // describe one machine differently.
        EXPECT_EQ(getDeviceModel(sources).hostId, c.hostId) << c.name;
    }
}

TEST(IdentitySources, ReportsEverySourceWithItsState) {
    IdentityFiles files;
    // The three files are chosen to give three different states in one reading. All are reported
    // in order of preference.
    auto read = readIdentitySources(files.make(kUnreadable, "short\n", "Boot\n"));
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[0].name, "product_uuid");
    EXPECT_EQ(read[0].state, State::Unreadable);
    EXPECT_FALSE(read[0].readable());
    EXPECT_FALSE(read[0].error.empty());
    EXPECT_EQ(read[1].name, "machine-id");
    EXPECT_EQ(read[1].state, State::NoValue);
    // Readable means that the file could be read, not that it gave an identifier: "short" is read
    // without trouble but is no machine id.
    EXPECT_TRUE(read[1].readable());
    EXPECT_EQ(read[2].name, "boot_id");
    EXPECT_EQ(read[2].state, State::Found);
    EXPECT_EQ(read[2].value, "boot");

    read = readIdentitySources(files.make(nullptr, nullptr, nullptr));
    for (const auto& s : read) EXPECT_EQ(s.state, State::Missing) << s.name;
}

TEST(DeviceIdentity, RegistrationStringAndSignature) {
    IdentityFiles files;
    ApiEnvironment env;
    env.clientKey = "velmora-cli-key01";
    env.identity = files.make("UUID-1", nullptr, nullptr);
    // The expected string takes its node name from the running system, so the test holds on
    // machines of any name.
    struct utsname names {};
    ASSERT_EQ(uname(&names), 0);

    RegDev first = getRegDev("0.0.1", env);
    EXPECT_EQ(first.regDev, std::string("linux:uuid-1:") + names.nodename + ":0.0.1");
    // The signature covers the whole registration string, keyed with the client key of the
    // environment.
    EXPECT_EQ(first.hashCheck, generateHash(first.regDev, env.clientKey));
    // With unchanged sources a second call must give the same string and signature, so nothing
    // random or time-dependent may enter either.
    RegDev second = getRegDev("0.0.1", env);
    EXPECT_EQ(second.regDev, first.regDev);
    EXPECT_EQ(second.hashCheck, first.hashCheck);
}

TEST(DeviceIdentity, HashIsHmacSha256InLowerHex) {
    // RFC 4231, test case 2.
    EXPECT_EQ(generateHash("what do ya want for nothing?", "Jefe"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // Only the form is checked here: the 32 bytes of a SHA-256 digest make 64 hex digits.
    std::string h = generateHash(":::0.0.1", "velmora-cli-key01");
    EXPECT_EQ(h.size(), 64u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(DeviceIdentity, HostIdFieldOfARegisteredString) {
    // The identifier is what stands between the first and second colon, or up to the end when
    // there is no second: "linux:only" gives "only". An empty field is a valid result, while a
    // string without a colon is an error.
    struct Case {
        const char* regdev;
        bool ok;
        const char* hostId;
    } cases[] = {
        {"linux:abc-1:host:0.0.1", true, "abc-1"},
        {"linux::host:0.0.1", true, ""},
        {":::0.0.1", true, ""},
        {"linux:only", true, "only"},
        {"", false, ""},
        {"no-colon-here", false, ""},
    };
    for (const auto& c : cases) {
        auto r = DeviceInfo{c.regdev}.HostID();
        ASSERT_EQ(r.isOk(), c.ok) << c.regdev;
        if (r) {
            EXPECT_EQ(r.value(), c.hostId) << c.regdev;
        }
    }
}

TEST(DeviceIdentity, SameHostComparesByteForByte) {
    IdentityFiles files;
    IdentitySources sources = files.make("abc-def", nullptr, nullptr);
    auto same = DeviceInfo{"linux:abc-def:h:0.0.1"}.IsSameAsCurrentHostID(sources);
    // The result itself tests true when the call succeeded, whatever the answer was. Success and
    // answer are therefore checked separately.
    ASSERT_TRUE(same);
    EXPECT_TRUE(same.value());
    // The current identifier is in lower case, and the registered one is not lowered before the
    // comparison, so ABC-DEF does not match abc-def.
    auto otherCase = DeviceInfo{"linux:ABC-DEF:h:0.0.1"}.IsSameAsCurrentHostID(sources);
    ASSERT_TRUE(otherCase);
    EXPECT_FALSE(otherCase.value());
    // No identifier on either side counts as the same host.
    auto empty = DeviceInfo{":::0.0.1"}.IsSameAsCurrentHostID(files.make(nullptr, nullptr, nullptr));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty.value());
    // No host-identifier field: an error, never a mismatch.
    EXPECT_FALSE(DeviceInfo{""}.IsSameAsCurrentHostID(sources));
}

}  // namespace
}  // namespace velmora::api

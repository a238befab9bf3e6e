// The engine host: the Go bridge loaded with dlopen, many instances at once,
// a taken port as a start error, and readable errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine_instance.h"
#include "engine/engine_library.h"
#include "loopback_probe.h"

namespace velmora::engine {
namespace {

using test::acceptsOn;
using test::ephemeralPort;

// The library is taken from the build's binary directory by full path, so an installed copy cannot
// be picked up in its place.
const std::string kLibrary = std::string(VELMORA_BIN_DIR) + "/libvelmora_engine_go.so";

// Builds a configuration with one SOCKS inbound on loopback. The port is spliced in between
// quotes, so 1080 ends up as the JSON string "1080" and not as a number.
std::string socksConfig(int port) {
    return R"({"log": {"loglevel": "error"}, "inbounds": [{"listen": "127.0.0.1", "port": ")" + std::to_string(port) +
           R"(", "protocol": "socks", "settings": {"auth": "noauth"}}], "outbounds": [{"protocol": "freedom"}]})";
}

// Loads the bridge before each test and keeps a plain pointer to it. The fixture does not own the
// library and does not release it.
class Engine : public ::testing::Test {
protected:
    void SetUp() override {
        auto lib = EngineLibrary::loadFrom({kLibrary});
        ASSERT_TRUE(lib) << lib.message();
        lib_ = lib.value();
    }

    // Takes a configuration through load, create and start, and returns the error of the first
    // step that fails. The configuration object is local, so a returned instance has to keep
    // running after it is gone.
    Result<EngineInstance> started(int port) const {
        auto config = EngineConfig::load(*lib_, socksConfig(port));
        if (!config) return config.error();
        auto instance = EngineInstance::create(config.value());
        if (!instance) return instance.error();
        if (Status st = instance.value().start(); !st) return st.error();
        // Moves the instance out of the local result, so the running engine passes to the caller
        // and is not closed when this function ends.
        return std::move(instance).value();
    }

    const EngineLibrary* lib_ = nullptr;
};

TEST_F(Engine, ManyInstancesRunAtOnceAndEachReleasesItsPortOnClose) {
    std::vector<int> ports;
    std::vector<EngineInstance> instances;
    for (int i = 0; i < 6; ++i) {
        // The port is picked only after the previous instance is listening, so the ports of
        // earlier instances are already occupied at that moment.
        int port = ephemeralPort();
        auto inst = started(port);
        ASSERT_TRUE(inst) << inst.message();
        ports.push_back(port);
        instances.push_back(std::move(inst).value());
    }
    // Forces a collection in the Go runtime while all six instances run; they must survive it
    // although they are now referred to only from the C++ side.
    lib_->collectGarbage();
    for (int port : ports) EXPECT_TRUE(acceptsOn(port)) << port;
    instances[2].close();
    EXPECT_FALSE(acceptsOn(ports[2]));
    EXPECT_TRUE(acceptsOn(ports[3])) << "closing one instance leaves the others running";
    // Instance 2 was closed by hand above and is destroyed here as well, so closing followed by
    // destruction has to work.
    instances.clear();  // closed on destruction
    for (int port : ports) EXPECT_FALSE(acceptsOn(port)) << port;
}

TEST_F(Engine, ATakenPortIsAStartError) {
    int port = ephemeralPort();
    auto first = started(port);
    ASSERT_TRUE(first) << first.message();
    auto second = started(port);
    ASSERT_FALSE(second) << "a second instance must not share the port";
    EXPECT_NE(second.message().find("address already in use"), std::string::npos) << second.message();
    // The failed second start must leave the first instance listening.
    EXPECT_TRUE(acceptsOn(port));
}

TEST_F(Engine, BadConfigurationsGiveTheEnginesReadableError) {
    struct Case {
        const char* what;
        std::string text;
        const char* needle;
    };
    // All three must fail at load, before an instance exists. The port 99999 is beyond the largest
    // possible one, 65535. The needles are short fragments, so the rest of the engine's wording
    // may change.
    const Case cases[] = {
        {"not JSON", "{", "failed"},
        {"bad port", R"({"inbounds": [{"port": "99999", "protocol": "socks", "settings": {}}]})", "port"},
        {"unknown protocol", R"({"inbounds": [{"port": "1", "protocol": "nope", "settings": {}}]})", "unknown config id"},
    };
    for (const auto& c : cases) {
        auto config = EngineConfig::load(*lib_, c.text);
        ASSERT_FALSE(config) << c.what;
        EXPECT_NE(config.message().find(c.needle), std::string::npos) << c.what << ": " << config.message();
    }
}

// The engine quotes configuration values in its errors; they come back
// without control characters.
TEST_F(Engine, ErrorsQuotingTheConfigurationHoldNoControlCharacters) {
    auto config = EngineConfig::load(
        *lib_, R"({"inbounds": [{"port": "1", "protocol": "no\u001b]0;x\u0007pe", "settings": {}}]})");
    ASSERT_FALSE(config);
    EXPECT_NE(config.message().find("no\xEF\xBF\xBD]0;x\xEF\xBF\xBDpe"), std::string::npos) << config.message();
    EXPECT_EQ(config.message().find_first_of("\x1b\x07"), std::string::npos) << config.message();
}

TEST_F(Engine, AConfigurationWithoutInboundsStartsAndCloses) {
    auto config = EngineConfig::load(*lib_, R"({"outbounds": [{"protocol": "freedom"}]})");
    ASSERT_TRUE(config) << config.message();
    auto instance = EngineInstance::create(config.value());
    ASSERT_TRUE(instance) << instance.message();
    EXPECT_TRUE(instance.value().start());
}

// The engine's own code panics on some configurations it accepts (a second
// inbound with an empty "listen": index out of range while building it).
// The bridge turns the panic into an error of the step, as for any engine
// that cannot start, and the process goes on.
TEST_F(Engine, APanicInsideTheEngineIsAnErrorNotACrash) {
    const int first = ephemeralPort(), second = ephemeralPort();
    const std::string text = R"({"log": {"loglevel": "error"}, "inbounds": [)"
                             R"({"listen": "127.0.0.1", "port": ")" + std::to_string(first) +
                             R"(", "protocol": "socks", "settings": {"auth": "noauth"}}, )"
                             R"({"listen": "", "port": ")" + std::to_string(second) +
                             R"(", "protocol": "http", "settings": {}}], "outbounds": [{"protocol": "freedom"}]})";
    // The panic may surface while loading, creating or starting, so outcome takes the error of
    // whichever step fails first and the test does not depend on which one it is.
    Status outcome;
    auto config = EngineConfig::load(*lib_, text);
    if (!config) {
        outcome = config.error();
    } else if (auto instance = EngineInstance::create(config.value()); !instance) {
        outcome = instance.error();
    } else {
        outcome = instance.value().start();
    }
    ASSERT_FALSE(outcome) << "the configuration was expected to fail";
    EXPECT_NE(outcome.message().find("panic"), std::string::npos) << outcome.message();
    // The first inbound is valid by itself, so its port could have been opened before the second
    // one failed. The instance has gone out of scope by now, and neither port may still be
    // listening.
    EXPECT_FALSE(acceptsOn(first));
    EXPECT_FALSE(acceptsOn(second));
    // The engine still works afterwards.
    auto next = started(ephemeralPort());
    EXPECT_TRUE(next) << next.message();
}

TEST(EngineLibraryLoading, AMissingLibraryNamesWhereItLookedAndTheLoadersError) {
    // Two paths are given to show that the message lists every place tried, in order and separated
    // by a comma, together with the reason from the dynamic loader.
    auto lib = EngineLibrary::loadFrom({"/nonexistent/a/libvelmora_engine_go.so", "/nonexistent/b/libvelmora_engine_go.so"});
    ASSERT_FALSE(lib);
    EXPECT_NE(lib.message().find("/nonexistent/a/libvelmora_engine_go.so, /nonexistent/b/libvelmora_engine_go.so"),
              std::string::npos)
        << lib.message();
    EXPECT_NE(lib.message().find("No such file or directory"), std::string::npos) << lib.message();
}

TEST(EngineLibraryLoading, TheInstalledLibraryIsLookedForBesideTheBinaryThenInLib) {
    auto candidates = EngineLibrary::installedCandidates();
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0], std::string(VELMORA_BIN_DIR) + "/libvelmora_engine_go.so");
    // Only the ending is compared, since the directory in front of lib depends on where the binary
    // lies.
    EXPECT_TRUE(candidates[1].ends_with("/lib/velmora-cli/libvelmora_engine_go.so")) << candidates[1];
}

}  // namespace
}  // namespace velmora::engine

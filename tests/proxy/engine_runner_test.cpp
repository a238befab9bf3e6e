// The engine tasks, the health check and the runner against real peers: a
// shadowsocks server and a vmess server from Debian, the IP-echo page, and
// the in-process engine as the SOCKS5 client. Each test runs in a network
// namespace of its own.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "engine/engine_library.h"
#include "platform/signals.h"
#include "proxy/engine_task.h"
#include "proxy/free_ports.h"
#include "proxy/health_check.h"
#include "proxy/render.h"
#include "proxy/runner.h"
#include "proxy_testbed.h"

namespace velmora::proxy {
namespace {

using namespace std::chrono_literals;
using test::acceptsOn;

TestOptions testOptions(size_t window, int firstPort = 1080, int lastPort = 2080) {
    TestOptions o;
    o.window = window;
    o.firstPort = firstPort;
    o.lastPort = lastPort;
    return o;
}

// One namespace, engine and set of peers per test process: the Go runtime's
// threads stay in the namespace where the engine was loaded, so the process
// must not move to another one afterwards.
class ProxyRunner : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0) {
            skip_ = "needs root for a private network namespace";
            return;
        }
        if (Status st = test::enterPrivateNetwork(); !st) {
            failure_ = st.message();
            return;
        }
        auto lib = engine::EngineLibrary::loadFrom({std::string(VELMORA_BIN_DIR) + "/libvelmora_engine_go.so"});
        if (!lib) {
            failure_ = lib.message();
            return;
        }
        engine_ = lib.value();
        auto peers = test::ProxyPeers::start();
        if (!peers) {
            failure_ = peers.message();
            return;
        }
        peers_ = std::move(peers).value().release();
        // Read by the health check through the process settings.
        ::setenv("VELMORA_IP_ECHO_URL", peers_->echoUrl().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete peers_;
        peers_ = nullptr;
    }
    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        ASSERT_TRUE(failure_.empty()) << failure_;
    }

    ProxyServer location(const std::vector<std::string>& kinds) const {
        ProxyServer s;
        s.Name = "Germany";
        s.Flag = "DE";
        for (const auto& k : kinds) s.Configs.push_back(peers_->config(k));
        return s;
    }

    // `Connect`, whose start must succeed.
    std::unique_ptr<TestBatch> connect(ProxyServer& server, TestOptions options = {}) const {
        auto tests = Connect(server, *engine_, std::move(options));
        if (!tests) {
            ADD_FAILURE() << tests.message();
            std::abort();  // the callers cannot go on without the batch
        }
        return std::move(tests).value();
    }

    // Starts one configuration on `port` and waits until it serves.
    Status serve(EngineBatch& batch, ProxyConfig& config, int port) const {
        config.Config.Inbounds.at(0).Port = std::to_string(port);
        batch.launch(*engine_, ByteDump(config.Config));
        return batch.waitStarted();
    }

    static inline std::string skip_;
    static inline std::string failure_;
    static inline const engine::EngineLibrary* engine_ = nullptr;
    static inline test::ProxyPeers* peers_ = nullptr;
};

TEST_F(ProxyRunner, ShadowsocksAndVmessReachTheEchoPageThroughTheLocalSocks5Entry) {
    for (const char* kind : {"shadowsocks", "vmess"}) {
        EngineBatch batch;
        auto config = peers_->config(kind);
        ASSERT_TRUE(serve(batch, *config, 1080)) << kind;
        EXPECT_TRUE(HealthCheck(config->Config)) << kind;
        auto body = GetUrlThroughSocks5Proxy(peers_->echoUrl(), "127.0.0.1:1080");
        ASSERT_TRUE(body) << kind << ": " << body.message();
        EXPECT_EQ(body.value(), "127.0.0.1\n") << kind;
        batch.fire();
        batch.waitClosed();
        EXPECT_FALSE(acceptsOn(1080)) << kind << ": the port is released after the stop";
    }
}

TEST_F(ProxyRunner, FetchOutcomesCarryTheirPrefixesAndAnyStatusCounts) {
    EngineBatch batch;
    auto config = peers_->config("shadowsocks");
    ASSERT_TRUE(serve(batch, *config, 1500));
    const std::string& echo = peers_->echoUrl();

    for (const char* status : {"/status/404", "/status/500"}) {
        auto r = GetUrlThroughSocks5Proxy(echo + status, "127.0.0.1:1500");
        ASSERT_TRUE(r) << status << ": " << r.message();
        EXPECT_EQ(r.value(), "status page\n");
    }
    struct Failure {
        std::string url, proxy, prefix;
    };
    const Failure failures[] = {
        {echo, "127.0.0.1:1501", "не удалось выполнить запрос: "},          // nothing listens
        {echo + "/slow/7", "127.0.0.1:1500", "не удалось выполнить запрос: "},  // beyond the 5 s limit
        {echo + "/cut", "127.0.0.1:1500", "не удалось прочитать тело ответа: "},
        {"http://echo.invalid/", "127.0.0.1:1500", "не удалось выполнить запрос: "},  // resolved by the proxy side
    };
    for (const auto& f : failures) {
        auto r = GetUrlThroughSocks5Proxy(f.url, f.proxy);
        ASSERT_FALSE(r) << f.url;
        EXPECT_EQ(r.message().rfind(f.prefix, 0), 0u) << f.url << ": " << r.message();
    }
}

TEST_F(ProxyRunner, ChecksFailForADeadUpstreamAndForAConfigurationWithoutInbounds) {
    EngineBatch batch;
    auto dead = peers_->config("dead");
    ASSERT_TRUE(serve(batch, *dead, 1080));
    Status st = HealthCheck(dead->Config);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.message().rfind("не удалось", 0), 0u) << st.message();

    V2RayClientConfig none;
    EXPECT_FALSE(HealthCheck(none));
    V2RayClientConfig hostilePort;
    hostilePort.Inbounds = {{"127.0.0.1", "1@example.net:80", "socks", "{}"}};
    EXPECT_FALSE(HealthCheck(hostilePort));
}

TEST_F(ProxyRunner, PicksTheFirstWorkingConfigurationAndServesItOnTheUsersPort) {
    ProxyServer server = location({"dead", "shadowsocks", "vmess"});
    ProxyServer view = server;  // copies share the configuration records
    auto tests = connect(server);
    EXPECT_EQ(view.Configs[0]->Config.Inbounds[0].Port, "1080");
    EXPECT_EQ(view.Configs[1]->Config.Inbounds[0].Port, "1081");
    EXPECT_EQ(view.Configs[2]->Config.Inbounds[0].Port, "1082");

    auto working = FirstWorkingConfig(*tests);
    ASSERT_TRUE(working) << working.message();
    EXPECT_EQ(working.value().idx, 1u);
    EXPECT_EQ(working.value().config.Config.Outbounds, peers_->outbounds("shadowsocks"));

    Disconnect(*tests);  // waits until the test instances have closed
    for (int port : {1080, 1081, 1082}) EXPECT_FALSE(acceptsOn(port)) << port;

    EngineBatch serving = ConnectOne(server, *engine_, working.value().idx, 1080);
    ASSERT_TRUE(WaitUntilServing(serving));
    EXPECT_EQ(view.Configs[1]->Config.Inbounds[0].Port, "1080");
    EXPECT_TRUE(HealthCheck(view.Configs[1]->Config));
    Disconnect(serving);
    EXPECT_FALSE(acceptsOn(1080));
}

// Checks run side by side, yet the choice is the one a check of each in
// catalogue order would make: a configuration that passes early still waits
// for every one before it, and the window of test instances moves on as
// configurations fail.
TEST_F(ProxyRunner, TheChoiceIsTheFirstInCatalogueOrderWhicheverCheckEndsFirst) {
    struct Case {
        std::vector<std::string> kinds;
        size_t window;
        size_t chosen;
    };
    const Case cases[] = {
        {{"slow", "shadowsocks"}, 32, 0},
        {{"dead", "slow", "vmess", "shadowsocks"}, 32, 1},
        {{"dead", "dead", "dead", "dead", "dead", "vmess", "shadowsocks"}, 2, 5},
        {{"dead", "slow", "shadowsocks"}, 1, 1},
    };
    for (const auto& c : cases) {
        const std::string what = ::testing::PrintToString(c.kinds) + " window " + std::to_string(c.window);
        ProxyServer server = location(c.kinds);
        auto tests = connect(server, testOptions(c.window));
        auto working = FirstWorkingConfig(*tests);
        ASSERT_TRUE(working) << what << ": " << working.message();
        EXPECT_EQ(working.value().idx, c.chosen) << what;
        EXPECT_EQ(working.value().config.Config.Outbounds, peers_->outbounds(c.kinds[c.chosen])) << what;
        Disconnect(*tests);
        EXPECT_LE(tests->peakInstances(), c.window) << what;
    }
}

// A configuration's other inbounds (an HTTP one, say) come with fixed
// ports. During the checks each passes or fails on its own merit: the
// choice side by side equals the one a check of each in turn gives, whether
// the fixed ports repeat across configurations, fall on another lane's test
// port, repeat within one configuration (which no check can pass) or are
// not ports at all (which the engine refuses).
TEST_F(ProxyRunner, ExtraInboundsWithFixedPortsDoNotDecideTheChoice) {
    struct Extra {
        size_t config;
        std::string port;
    };
    struct Case {
        std::string what;
        std::vector<std::string> kinds;
        std::vector<Extra> extras;
        size_t chosen;
    };
    const Case cases[] = {
        {"a port shared across configurations", {"dead", "shadowsocks", "shadowsocks"}, {{1, "8118"}, {2, "8118"}}, 1},
        {"another lane's test port", {"shadowsocks", "vmess", "shadowsocks"}, {{0, "1081"}, {0, "1082"}}, 0},
        {"every configuration on one port", {"vmess", "shadowsocks", "vmess"}, {{0, "8118"}, {1, "8118"}, {2, "8118"}},
         0},
        {"a port twice within one configuration", {"shadowsocks", "vmess"}, {{0, "8118"}, {0, "8118"}, {1, "8118"}}, 1},
        {"not a port", {"shadowsocks", "vmess"}, {{0, "not-a-port"}, {1, "8118"}}, 1},
    };
    for (const auto& c : cases) {
        for (size_t window : {size_t{1}, size_t{32}}) {
            // Several rounds: a collision between lanes depends on timing.
            for (int round = 0; round < (window == 1 ? 1 : 3); ++round) {
                const std::string what = c.what + ", window " + std::to_string(window);
                ProxyServer server = location(c.kinds);
                for (const auto& extra : c.extras)
                    server.Configs[extra.config]->Config.Inbounds.push_back({"127.0.0.1", extra.port, "http", "{}"});
                auto tests = connect(server, testOptions(window));
                auto working = FirstWorkingConfig(*tests);
                ASSERT_TRUE(working) << what << ": " << working.message();
                EXPECT_EQ(working.value().idx, c.chosen) << what;
                Disconnect(*tests);
                // The serving instance keeps the extra inbounds' own ports.
                std::vector<std::string> extraPorts;
                for (const auto& inbound : server.Configs[c.chosen]->Config.Inbounds) extraPorts.push_back(inbound.Port);
                extraPorts.erase(extraPorts.begin());
                std::vector<std::string> sent;
                for (const auto& extra : c.extras)
                    if (extra.config == c.chosen) sent.push_back(extra.port);
                EXPECT_EQ(extraPorts, sent) << what;
            }
        }
    }
}

// Two locations checked at the same time, as two `proxy start`s side by
// side do: both probe the same range, and a test port taken in the gap
// before an engine binds it is not a failed check.
TEST_F(ProxyRunner, TwoBatchesAtOnceBothChooseTheirFirstConfiguration) {
    for (int round = 0; round < 4; ++round) {
        ProxyServer first = location({"shadowsocks", "vmess", "shadowsocks"});
        ProxyServer second = location({"vmess", "shadowsocks", "vmess"});
        std::promise<void> go;
        std::shared_future<void> ready = go.get_future().share();
        auto check = [&](ProxyServer& server) {
            ready.wait();
            auto tests = connect(server, testOptions(32));
            auto working = FirstWorkingConfig(*tests);
            Disconnect(*tests);
            return working ? std::to_string(working.value().idx) : working.message();
        };
        auto a = std::async(std::launch::async, check, std::ref(first));
        auto b = std::async(std::launch::async, check, std::ref(second));
        go.set_value();
        EXPECT_EQ(a.get(), "0") << "round " << round;
        EXPECT_EQ(b.get(), "0") << "round " << round;
    }
}

TEST_F(ProxyRunner, NoMoreThanTheWindowOfTestInstancesIsEverAlive) {
    std::vector<std::string> kinds(10, "dead");
    kinds.push_back("shadowsocks");
    ProxyServer server = location(kinds);
    ProxyServer view = server;
    auto tests = connect(server, testOptions(3));
    auto working = FirstWorkingConfig(*tests);
    ASSERT_TRUE(working) << working.message();
    EXPECT_EQ(working.value().idx, 10u);
    Disconnect(*tests);
    EXPECT_GE(tests->peakInstances(), 1u);
    EXPECT_LE(tests->peakInstances(), 3u);
    // A port is held by one live instance at a time, so three suffice.
    for (const auto& config : view.Configs) {
        int port = std::stoi(config->Config.Inbounds[0].Port);
        EXPECT_GE(port, 1080);
        EXPECT_LE(port, 1082);
    }
}

// With every descriptor in use, the checks cannot get their events: that
// is an error the command prints, not an exception out of the batch.
TEST_F(ProxyRunner, ChecksThatCannotStartAreAnErrorNotAnException) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers' own memory checks open pipes, so with every
    // descriptor in use they report errors of their own.
    GTEST_SKIP() << "not under the sanitizers";
#endif
    ProxyServer server = location({"shadowsocks"});
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    Result<std::unique_ptr<TestBatch>> tests = Error("not started");
    {
        std::vector<UniqueFd> filler;
        rlimit tight = old;
        tight.rlim_cur = std::min<rlim_t>(old.rlim_cur, 4096);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        for (;;) {
            UniqueFd fd(::dup(STDIN_FILENO));
            if (!fd) break;
            filler.push_back(std::move(fd));
        }
        EXPECT_EQ(errno, EMFILE);
        try {
            tests = Connect(server, *engine_);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "an exception left Connect: " << e.what();
        }
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    ASSERT_FALSE(tests);
    EXPECT_EQ(tests.message().rfind("cannot start the configuration checks: ", 0), 0u) << tests.message();
}

TEST_F(ProxyRunner, NoWorkingConfigurationIsAnError) {
    for (const auto& kinds : {std::vector<std::string>{"dead", "dead"}, std::vector<std::string>{}}) {
        ProxyServer server = location(kinds);
        auto tests = connect(server);
        auto working = FirstWorkingConfig(*tests);
        ASSERT_FALSE(working);
        EXPECT_EQ(working.message(), "non working proxy protocol");
        Disconnect(*tests);
    }
    EngineBatch none;
    Disconnect(none);  // a batch that started nothing: nothing happens
    EXPECT_EQ(none.size(), 0u);
}

// With no test port to be had, the check never goes to the port the
// service sent: here a working SOCKS5 entry listens there, which must not
// make the configuration count as working.
TEST_F(ProxyRunner, AConfigurationWithoutATestPortFailsItsCheck) {
    EngineBatch elsewhere;
    auto other = peers_->config("shadowsocks");
    ASSERT_TRUE(serve(elsewhere, *other, 1300));

    test::HeldPort taken(1080);
    ASSERT_TRUE(taken.held());
    ProxyServer server = location({"shadowsocks"});
    server.Configs[0]->Config.Inbounds[0].Port = "1300";
    auto tests = connect(server, testOptions(32, 1080, 1080));
    auto working = FirstWorkingConfig(*tests);
    ASSERT_FALSE(working) << "chose configuration " << working.value().idx;
    EXPECT_EQ(working.message(), "non working proxy protocol");
    EXPECT_EQ(tests->peakInstances(), 0u);
}

TEST_F(ProxyRunner, AConfigurationWithoutInboundsIsSkippedWithoutACrash) {
    ProxyServer server = location({"shadowsocks", "shadowsocks"});
    server.Configs[0]->Config.Inbounds.clear();
    auto tests = connect(server);
    auto working = FirstWorkingConfig(*tests);
    ASSERT_TRUE(working) << working.message();
    EXPECT_EQ(working.value().idx, 1u);
    Disconnect(*tests);
}

TEST_F(ProxyRunner, AnInterruptEndsTheChoiceAndClosesEveryTestInstance) {
    ProxyServer server = location({"hang", "hang", "shadowsocks"});
    WakeEvent interrupt;
    interrupt.fire();
    auto tests = connect(server);
    auto working = FirstWorkingConfig(*tests, interrupt.fd());
    ASSERT_FALSE(working);
    EXPECT_EQ(working.message(), "interrupted");
    Disconnect(*tests);
    for (int port : {1080, 1081, 1082}) EXPECT_FALSE(acceptsOn(port)) << port;

    // A check under way gives up at once when told to.
    EngineBatch batch;
    auto hang = peers_->config("hang");
    ASSERT_TRUE(serve(batch, *hang, 1080));
    auto r = GetUrlThroughSocks5Proxy(peers_->echoUrl(), "127.0.0.1:1080", interrupt.fd());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.message(), "не удалось выполнить запрос: cancelled");
}

TEST_F(ProxyRunner, OneStopSignalClosesEveryInstanceOfTheBatch) {
    EngineBatch batch;
    const std::vector<std::string> kinds = {"shadowsocks", "vmess", "dead"};
    for (size_t i = 0; i < kinds.size(); ++i) {
        auto config = peers_->config(kinds[i]);
        config->Config.Inbounds[0].Port = std::to_string(1080 + i);
        batch.launch(*engine_, ByteDump(config->Config));
    }
    ASSERT_TRUE(batch.waitStarted());
    for (int port : {1080, 1081, 1082}) EXPECT_TRUE(acceptsOn(port)) << port;
    batch.fire();
    batch.waitClosed();
    for (int port : {1080, 1081, 1082}) EXPECT_FALSE(acceptsOn(port)) << port;
}

TEST_F(ProxyRunner, AStartOnATakenPortIsReportedNotAnnounced) {
    test::HeldPort taken(1090);
    ASSERT_TRUE(taken.held());
    ProxyServer server = location({"shadowsocks"});
    EngineBatch serving = ConnectOne(server, *engine_, 0, 1090);
    Status st = WaitUntilServing(serving);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.message().rfind("Failed to start: ", 0), 0u) << st.message();
    Disconnect(serving);
}

TEST_F(ProxyRunner, EveryInboundListensOnTheLoopbackWhateverTheServiceSends) {
    // A second, unauthenticated HTTP inbound beside the SOCKS5 entry; an
    // empty address is the one the engine itself cannot build.
    for (const char* listen : {"0.0.0.0", "", "::"}) {
        auto config = peers_->config("shadowsocks", "0.0.0.0");
        config->Config.Inbounds.push_back({listen, "1235", "http", "{}"});
        EngineBatch batch;
        ASSERT_TRUE(serve(batch, *config, 1234)) << listen;
        EXPECT_EQ(test::listenersOn(1234), std::vector<std::string>{"0100007F"}) << listen;
        EXPECT_EQ(test::listenersOn(1235), std::vector<std::string>{"0100007F"}) << listen;
        EXPECT_TRUE(HealthCheck(config->Config)) << listen;
    }
}

TEST_F(ProxyRunner, EngineTaskFailuresCarryTheirStepInTheMessage) {
    // Fired beforehand: a text the engine took after all ends the task at
    // once (and fails the test) instead of running until stopped.
    WakeEvent stop;
    stop.fire();
    auto config = peers_->config("shadowsocks");
    config->Config.Routing = "{\"rules\": [";  // raw values are inserted as they came
    Status st = startV2Ray(*engine_, ByteDump(config->Config), stop);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.message().rfind("failed to load config: ", 0), 0u) << st.message();

    config = peers_->config("shadowsocks");
    config->Config.Inbounds[0].Port = "not-a-port";
    st = startV2Ray(*engine_, ByteDump(config->Config), stop);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.message().rfind("failed to load config: ", 0), 0u) << st.message();

    // A text the engine panics on fails like any other.
    std::string text = ByteDump(peers_->config("shadowsocks")->Config);
    const std::string inboundsEnd = "\n\t}]";
    text.insert(text.find(inboundsEnd) + 3, ", {\"listen\": \"\", \"port\": \"1301\", \"protocol\": \"http\", \"settings\": {}}");
    st = startV2Ray(*engine_, text, stop);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.message().rfind("failed to load config: the engine panicked: ", 0), 0u) << st.message();
}

TEST_F(ProxyRunner, AnEngineTaskEndsOnSigint) {
    installSignalFanout();
    auto config = peers_->config("shadowsocks");
    config->Config.Inbounds[0].Port = "1300";
    WakeEvent stop;
    std::promise<Status> started;
    std::thread task([&] {
        (void)startV2Ray(*engine_, ByteDump(config->Config), stop, [&](const Status& st) { started.set_value(st); });
    });
    ASSERT_TRUE(started.get_future().get());
    EXPECT_TRUE(acceptsOn(1300));
    ::kill(::getpid(), SIGINT);  // the task's queue takes it; the process goes on
    task.join();
    EXPECT_FALSE(stop.fired());
    EXPECT_FALSE(acceptsOn(1300));
}

TEST_F(ProxyRunner, FreePortSearchSkipsBusyPortsAndCountsShortfalls) {
    test::HeldPort a(1080), b(1082);
    ASSERT_TRUE(a.held() && b.held());
    auto two = getFindFreePorts(1080, 2080, 2);
    ASSERT_TRUE(two) << two.message();
    EXPECT_EQ(two.value(), (std::vector<int>{1081, 1083}));
    auto none = getFindFreePorts(1080, 2080, 0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none.value().empty());
    auto shortfall = getFindFreePorts(1080, 1084, 5);
    ASSERT_FALSE(shortfall);
    EXPECT_EQ(shortfall.message(), "найдено только 3 свободных портов, требуется 5");
}

}  // namespace
}  // namespace velmora::proxy

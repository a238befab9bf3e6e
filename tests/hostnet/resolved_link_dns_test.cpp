// The systemd-resolved calls on a private D-Bus bus (Debian's dbus-daemon),
// answered by a stand-in for resolved's Manager object that records what
// it is asked. resolved itself is not started: it would take over the
// machine's DNS.
#include "hostnet/dns/resolved_link_dns.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <systemd/sd-bus.h>

#include "tests/support/child_process.h"
#include "hostnet/dns/resolv_conf_swap.h"
#include "hostnet/dns/tunnel_dns.h"

namespace velmora::hostnet {
namespace {

using test::ChildProcess;
namespace fs = std::filesystem;

// The error name sent for an unknown index. The revert test relies on the tested code reading it
// as "the link is already gone" and not as a failure.
constexpr const char* kNoSuchLink = "org.freedesktop.resolve1.NoSuchLink";
const std::vector<std::string> kServers{"10.14.0.1", "fd00:0:0:1::1"};

// What the stand-in was asked, and how it answers.
struct Calls {
    // Guards the fields below once the server thread runs: handlers use them there, the tests on
    // their own thread. Values set before serveResolved() need no lock, since starting the thread
    // orders them before its reads.
    std::mutex mutex;
    // No interface has index 0, so until a test sets this, every real link is unknown.
    int knownLink = 0;                        // the one link it knows
    bool otherNamespace = false;              // it runs where that index is another link
    bool refuseDns = false;                   // SetLinkDNS answers with an error
    // In order of arrival, including calls that are then answered with an error, so a test can
    // check what was attempted as well as what succeeded.
    std::vector<std::string> log;             // "Member(ifindex)" per call
    // A set, so several calls from one helper count once. Process id 0 stands for a sender whose
    // id could not be found.
    std::set<pid_t> callers;                  // the processes the calls came from
    std::vector<std::string> dns;             // servers of the last SetLinkDNS
    std::vector<std::string> domains;         // "~name" for routing-only
    // Stays -1 until SetLinkDefaultRoute is handled, which keeps "never called" apart from an
    // explicit 0 or 1.
    int defaultRoute = -1;
};

// Fills in the error and returns the negative value that sd_bus_error_setf gives; a handler
// returning it makes sd-bus send the error as the reply.
int linkError(sd_bus_error* error, int ifindex) {
    return sd_bus_error_setf(error, kNoSuchLink, "Link %i not known", ifindex);
}

// Reads the leading ifindex, records the call; false for an unknown link.
bool begin(sd_bus_message* m, Calls& calls, const char* member, int* ifindex) {
    // Reading moves the message on past the ifindex, so each handler continues with its second
    // argument after this call.
    if (sd_bus_message_read(m, "i", ifindex) < 0) return false;
    sd_bus_creds* creds = nullptr;
    pid_t caller = 0;
    // Finding the sender's process id may take a round trip to the bus, so it is done before the
    // mutex is taken. If it fails, caller stays 0 and that value is recorded.
    if (sd_bus_query_sender_creds(m, SD_BUS_CREDS_PID, &creds) >= 0) sd_bus_creds_get_pid(creds, &caller);
    sd_bus_creds_unref(creds);
    std::lock_guard lock(calls.mutex);
    calls.callers.insert(caller);
    calls.log.push_back(std::string(member) + "(" + std::to_string(*ifindex) + ")");
    return *ifindex == calls.knownLink;
}

int onGetLink(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto& calls = *static_cast<Calls*>(userdata);
    int ifindex = 0;
    if (!begin(m, calls, "GetLink", &ifindex)) return linkError(error, ifindex);
    // D-Bus paths escape a leading digit as an underscore and its hex code, and the digits 0 to 9
    // are 0x30 to 0x39. Putting "_3" before the number does this: 7 becomes "_37" and 12 becomes
    // "_312".
    const std::string path = "/org/freedesktop/resolve1/link/_3" + std::to_string(ifindex);
    return sd_bus_reply_method_return(m, "o", path.c_str());
}

// As resolved: the reverse record of an address is synthesised only for a
// link of its namespace that has the address (here, this process's one).
int onResolveAddress(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto& calls = *static_cast<Calls*>(userdata);
    int ifindex = 0;
    // An unknown link does not return early here: it ends in the same NoNameServers answer as a
    // missing address, unlike the other handlers, which answer NoSuchLink.
    const bool known = begin(m, calls, "ResolveAddress", &ifindex);
    int family = 0;
    const void* bytes = nullptr;
    size_t size = 0;
    uint64_t flags = 0;
    int r = sd_bus_message_read(m, "i", &family);
    // bytes points into the message itself, so it is valid only while m is, and is not freed here.
    if (r >= 0) r = sd_bus_message_read_array(m, 'y', &bytes, &size);
    if (r >= 0) r = sd_bus_message_read(m, "t", &flags);
    if (r < 0) return r;
    bool seen = false;
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) == 0) {
        for (const ifaddrs* a = all; a && !seen; a = a->ifa_next) {
            // getifaddrs lists an interface once per address, and an entry may have no address at
            // all, so the null check has to come before the family is read.
            if (!a->ifa_addr || a->ifa_addr->sa_family != family ||
                static_cast<int>(::if_nametoindex(a->ifa_name)) != ifindex)
                continue;
            const void* have = family == AF_INET
                                   ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr)
                                   : &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
            // The length is compared first, so memcmp never reads beyond the bytes the caller
            // sent.
            seen = size == (family == AF_INET ? 4u : 16u) && std::memcmp(have, bytes, size) == 0;
        }
        ::freeifaddrs(all);
    }
    std::lock_guard lock(calls.mutex);
    // Only synthesised answers are asked for: no network, cache or zone.
    const uint64_t offline = (1u << 12) | (1u << 13) | (1u << 14) | (1u << 15);
    // All four bits must be set together: they make 0xF000, so flags of 0x7000 are refused
    // although three are present. The lock above is for otherNamespace, which a test may change
    // between calls.
    if (!known || calls.otherNamespace || !seen || (flags & offline) != offline)
        return sd_bus_error_set(error, "org.freedesktop.resolve1.NoNameServers", "No appropriate name servers");
    // The 1 is the number of array elements, followed by that element's index and name and then
    // the flags. The cast matters: "t" takes a 64-bit value from the variable arguments.
    return sd_bus_reply_method_return(m, "a(is)t", 1, ifindex, "host", uint64_t(1) << 19);
}

int onSetLinkDns(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto& calls = *static_cast<Calls*>(userdata);
    int ifindex = 0;
    if (!begin(m, calls, "SetLinkDNS", &ifindex)) return linkError(error, ifindex);
    std::vector<std::string> servers;
    int r = sd_bus_message_enter_container(m, 'a', "(iay)");
    // Entering a struct gives a positive result, 0 at the end of the array and a negative one on
    // error. Testing r first also stops the loop if entering the array, or leaving the previous
    // struct, failed.
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'r', "iay")) > 0) {
        int family = 0;
        const void* bytes = nullptr;
        size_t size = 0;
        if ((r = sd_bus_message_read(m, "i", &family)) < 0) break;
        if ((r = sd_bus_message_read_array(m, 'y', &bytes, &size)) < 0) break;
        // An address whose length does not fit its family is kept as "?", so it shows up as a
        // mismatch in a test and is not silently dropped.
        char text[INET6_ADDRSTRLEN] = "?";
        if (size == (family == AF_INET ? 4u : 16u)) ::inet_ntop(family, bytes, text, sizeof text);
        servers.emplace_back(text);
        r = sd_bus_message_exit_container(m);
    }
    if (r < 0) return r;
    std::lock_guard lock(calls.mutex);
    // Refused only after the whole message was read and logged. calls.dns is left as it was, so it
    // holds the last accepted list.
    if (calls.refuseDns) return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Access denied");
    calls.dns = servers;
    return sd_bus_reply_method_return(m, "");
}

int onSetLinkDomains(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto& calls = *static_cast<Calls*>(userdata);
    int ifindex = 0;
    if (!begin(m, calls, "SetLinkDomains", &ifindex)) return linkError(error, ifindex);
    std::vector<std::string> domains;
    int r = sd_bus_message_enter_container(m, 'a', "(sb)");
    const char* name = nullptr;
    // An int and not a bool, because sd-bus writes a D-Bus boolean through an int pointer.
    int routeOnly = 0;
    // Reads one whole struct per round and returns 0 at the end of the array. The name "." with
    // routeOnly set is stored as "~.", the form the tests expect.
    while (r >= 0 && (r = sd_bus_message_read(m, "(sb)", &name, &routeOnly)) > 0)
        domains.push_back((routeOnly ? "~" : "") + std::string(name));
    if (r < 0) return r;
    std::lock_guard lock(calls.mutex);
    calls.domains = domains;
    return sd_bus_reply_method_return(m, "");
}

int onSetLinkDefaultRoute(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto& calls = *static_cast<Calls*>(userdata);
    int ifindex = 0;
    if (!begin(m, calls, "SetLinkDefaultRoute", &ifindex)) return linkError(error, ifindex);
    int on = 0;
    if (int r = sd_bus_message_read(m, "b", &on); r < 0) return r;
    std::lock_guard lock(calls.mutex);
    calls.defaultRoute = on;
    return sd_bus_reply_method_return(m, "");
}

// Only records the call: dns, domains and defaultRoute keep their last values, so a test sees a
// revert in the log and not in those fields.
int onRevertLink(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto& calls = *static_cast<Calls*>(userdata);
    int ifindex = 0;
    if (!begin(m, calls, "RevertLink", &ifindex)) return linkError(error, ifindex);
    return sd_bus_reply_method_return(m, "");
}

// sd-bus checks a call's argument types against these signatures before running a handler, so each
// signature has to match the reads in its handler. "ia(iay)", for example, is the ifindex and then
// an array of family and address bytes. The bus keeps using the table after registration, so it
// has to outlive the bus.
const sd_bus_vtable kManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetLink", "i", "o", onGetLink, 0),
    SD_BUS_METHOD("ResolveAddress", "iiayt", "a(is)t", onResolveAddress, 0),
    SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", onSetLinkDns, 0),
    SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", onSetLinkDomains, 0),
    SD_BUS_METHOD("SetLinkDefaultRoute", "ib", "", onSetLinkDefaultRoute, 0),
    SD_BUS_METHOD("RevertLink", "i", "", onRevertLink, 0),
    SD_BUS_VTABLE_END,
};

// A private bus, and optionally the stand-in serving on it from a thread.
class ResolvedBusTest : public testing::Test {
protected:
    // Brings up the bus in dependent steps: directory, daemon, then the address the daemon prints.
    // A skip or a failed assertion leaves the later members unset, and TearDown still runs then.
    void SetUp() override {
        if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "needs dbus-daemon";
        // A writable array, because mkdtemp replaces the X characters in place. dir_ is assigned
        // only once the directory exists, so TearDown never removes a path that was not created
        // here.
        char tmpl[] = "/tmp/velmora-bus-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // --nofork keeps the daemon as the direct child that this handle stands for.
        // --print-address=1 writes the address to standard output, which is what readLine waits
        // for below.
        auto daemon = ChildProcess::start({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                           "--address=unix:path=" + dir_ + "/bus", "--print-address=1"});
        ASSERT_TRUE(daemon) << daemon.message();
        daemon_.emplace(std::move(daemon.value()));
        auto address = daemon_->readLine(std::chrono::seconds(20));
        ASSERT_TRUE(address) << address.message();
        bus_.address = address.value();
        // The calls are made by a separate executable with its own main, so this test binary does
        // not have to handle the helper flag itself.
        bus_.helperProgram = VELMORA_BIN_DIR "/velmora_test_resolved_helper";
    }
    void TearDown() override {
        // The order matters: the thread uses the bus, bus_ and calls_, so it is told to stop and
        // joined before the daemon goes, and the directory with the socket goes last. Each step
        // also copes with a SetUp that ended early.
        stop_ = true;
        if (server_.joinable()) server_.join();
        daemon_.reset();
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    // Serves the stand-in until TearDown; returns once its name is owned.
    void serveResolved() {
        std::promise<int> ready;
        auto owned = ready.get_future();
        // The promise moves into the thread: this function may return while
        // set_value is still finishing.
        server_ = std::thread([this, ready = std::move(ready)]() mutable {
            sd_bus* raw = nullptr;
            // Each later step runs only if r is still not negative, so the first error is the one
            // handed to the waiting test. SdBus owns the connection from the next line on.
            int r = sd_bus_new(&raw);
            SdBus bus(raw);
            if (r >= 0) r = sd_bus_set_address(raw, bus_.address.c_str());
            if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
            if (r >= 0) r = sd_bus_start(raw);
            if (r >= 0)
                r = sd_bus_add_object_vtable(raw, nullptr, "/org/freedesktop/resolve1",
                                             "org.freedesktop.resolve1.Manager", kManager, &calls_);
            // The name is requested after the object is registered, so whoever finds the name on
            // the bus also finds the Manager object behind it.
            if (r >= 0) r = sd_bus_request_name(raw, "org.freedesktop.resolve1", 0);
            // Set on failure as well, before the return, or the test would wait on the future for
            // a value that never comes.
            ready.set_value(r);
            if (r < 0) return;
            while (!stop_) {
                // A positive result means something was handled and more may be queued, so waiting
                // is put off until nothing is left. The wait is limited to 100,000 microseconds,
                // so stop_ is noticed within about 0.1 s even on an idle bus.
                if (sd_bus_process(raw, nullptr) > 0) continue;
                sd_bus_wait(raw, 100'000);
            }
        });
        // A failed assertion here leaves only this function, not the test that called it.
        ASSERT_GE(owned.get(), 0);
    }

    std::vector<std::string> log() {
        std::lock_guard lock(calls_.mutex);
        return calls_.log;
    }

    std::string dir_;
    std::optional<ChildProcess> daemon_;
    ResolvedBus bus_;
    Calls calls_;
    std::thread server_;
    // Written by the test's thread and read by the server's loop without the mutex, hence atomic.
    std::atomic<bool> stop_{false};
};

TEST_F(ResolvedBusTest, SetsServersRoutingDomainAndDefaultRouteThenReverts) {
    calls_.knownLink = 7;
    serveResolved();
    {
        auto link = ResolvedLinkDns::apply(bus_, 7, kServers);
        ASSERT_TRUE(link) << link.message();
        std::lock_guard lock(calls_.mutex);
        EXPECT_EQ(calls_.dns, kServers);
        EXPECT_EQ(calls_.domains, std::vector<std::string>{"~."});
        EXPECT_EQ(calls_.defaultRoute, 1);
    }
    EXPECT_EQ(log(), (std::vector<std::string>{"SetLinkDNS(7)", "SetLinkDomains(7)", "SetLinkDefaultRoute(7)",
                                               "RevertLink(7)"}));
    // Made by short-lived helpers, one for the settings and one for the
    // revert, never by the process that keeps the tunnel.
    std::lock_guard lock(calls_.mutex);
    // The three settings share one process id and the revert adds a second, so four calls give a
    // set of two.
    EXPECT_EQ(calls_.callers.size(), 2u);
    EXPECT_EQ(calls_.callers.count(0), 0u) << "a call without a known sender";
    EXPECT_EQ(calls_.callers.count(::getpid()), 0u);
}

TEST_F(ResolvedBusTest, LinkGoneBeforeRevertIsNoError) {
    calls_.knownLink = 7;
    serveResolved();
    auto link = ResolvedLinkDns::apply(bus_, 7, kServers);
    ASSERT_TRUE(link) << link.message();
    {
        std::lock_guard lock(calls_.mutex);
        calls_.knownLink = 0;  // the interface went away with its settings
    }
    EXPECT_TRUE(link.value().revert());
    EXPECT_TRUE(link.value().revert()) << "runs once";
    EXPECT_EQ(log().back(), "RevertLink(7)");
}

TEST_F(ResolvedBusTest, RefusalIsAnErrorAndRevertsThePartSet) {
    calls_.knownLink = 7;
    calls_.refuseDns = true;
    serveResolved();
    auto link = ResolvedLinkDns::apply(bus_, 7, kServers);
    ASSERT_FALSE(link);
    EXPECT_NE(link.message().find("Access denied"), std::string::npos) << link.message();
    // The refusal stops the sequence before SetLinkDomains, and the failed apply itself sends the
    // revert, since the caller gets no guard that could do so.
    EXPECT_EQ(log(), (std::vector<std::string>{"SetLinkDNS(7)", "RevertLink(7)"}));
}

// The link is the loopback interface: the stand-in, like resolved, looks
// for the link's addresses in its own namespace.
int loopbackIndex() { return static_cast<int>(::if_nametoindex("lo")); }

TEST_F(ResolvedBusTest, ManagesTheLinkOnlyWhenTheStubIsNamedAndTheLinkKnownHere) {
    const int lo = loopbackIndex();
    ASSERT_GT(lo, 0);
    struct Case {
        const char* name;
        std::string resolvConf;
        int ifindex;
        const char* reason;  // empty: managed
        bool otherNamespace = false;
    };
    const Case cases[] = {
        {"stub named, link known", "nameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n", lo, ""},
        {"another server beside the stub", "nameserver 127.0.0.53\nnameserver 192.168.77.1\n", lo,
         "names 192.168.77.1"},
        {"no stub", "nameserver 192.168.77.1\n", lo, "not systemd-resolved"},
        {"no server at all", "options ndots:1\n", lo, "no name server"},
        {"link unknown to it", "nameserver 127.0.0.53\n", lo + 1000, "does not know the tunnel's interface"},
        {"the same index in its own namespace", "nameserver 127.0.0.53\n", lo, "another network namespace", true},
    };
    calls_.knownLink = lo;
    serveResolved();
    for (const Case& c : cases) {
        {
            std::lock_guard lock(calls_.mutex);
            calls_.otherNamespace = c.otherNamespace;
        }
        const Status managed = resolvedManagesLink(c.resolvConf, bus_, c.ifindex);
        if (*c.reason == '\0') {
            EXPECT_TRUE(managed) << c.name << ": " << managed.message();
        } else {
            ASSERT_FALSE(managed) << c.name;
            EXPECT_NE(managed.message().find(c.reason), std::string::npos) << c.name << ": " << managed.message();
        }
    }
}

// The boot-time unit keeps only CAP_NET_ADMIN in the bounding set: the
// helper, run that way, still tells that resolved manages the link (it
// must not need to read another process's namespaces), and sets it.
TEST_F(ResolvedBusTest, HelperWithOnlyTheUnitsCapabilityFindsTheLinkManaged) {
    // Dropping capabilities from the bounding set itself needs a privilege that an ordinary user
    // lacks, so without root the test is skipped.
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
    const std::string wrapper = dir_ + "/helper-as-the-unit";
    // The stream is a temporary, closed at the end of this statement, so the script is complete
    // before it is made executable and run. exec replaces the shell with setpriv, and "$@" passes
    // the helper's arguments on unchanged.
    std::ofstream(wrapper) << "#!/bin/sh\nexec setpriv --bounding-set -all,+net_admin -- " << bus_.helperProgram
                           << " \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    // The wrapper really narrows the set: nothing but CAP_NET_ADMIN (bit 12).
    {
        auto probe = ChildProcess::start({"setpriv", "--bounding-set", "-all,+net_admin", "--", "grep", "^CapBnd:",
                                          "/proc/self/status"});
        ASSERT_TRUE(probe) << probe.message();
        auto line = probe.value().readLine(std::chrono::seconds(20));
        ASSERT_TRUE(line) << line.message();
        // Bit 12 alone is 1 << 12, or 0x1000, which the status file prints as 16 hex digits. grep
        // reads its own status, and it was started with the narrowed set.
        EXPECT_NE(line.value().find("0000000000001000"), std::string::npos) << line.value();
        probe.value().wait();
    }
    // Only now, because the script above had to be written with the path of the real helper.
    bus_.helperProgram = wrapper;
    const int lo = loopbackIndex();
    calls_.knownLink = lo;
    serveResolved();
    const std::string stub = "nameserver 127.0.0.53\n";
    const Status managed = resolvedManagesLink(stub, bus_, lo);
    EXPECT_TRUE(managed) << managed.message();
    auto link = ResolvedLinkDns::applyWhereManaged(stub, bus_, lo, kServers);
    ASSERT_TRUE(link) << link.message();
    EXPECT_TRUE(link.value().has_value());
    // Held until the test ends, but declared after link and so released before link is destroyed
    // and reverts.
    std::lock_guard lock(calls_.mutex);
    EXPECT_EQ(calls_.dns, kServers);
}

TEST_F(ResolvedBusTest, NotManagedWhenResolvedIsNotOnTheBus) {
    // serveResolved() is not called: the bus is up but nobody owns the name. Naming the stub in
    // the text is needed to get as far as asking the bus.
    const Status managed = resolvedManagesLink("nameserver 127.0.0.53\n", bus_, 1);
    ASSERT_FALSE(managed);
    EXPECT_NE(managed.message().find("not on the bus"), std::string::npos) << managed.message();
}

// The tunnel's start asks and sets in one helper: nothing set where
// resolved does not manage the link, an error where it refuses.
TEST_F(ResolvedBusTest, ApplyWhereManagedAsksThenSetsInOneHelper) {
    const int lo = loopbackIndex();
    ASSERT_GT(lo, 0);
    // Builds a log entry for the loopback index plus an offset: with lo at 1, at("GetLink", 1000)
    // gives "GetLink(1001)".
    auto at = [lo](const char* member, int offset = 0) {
        return std::string(member) + "(" + std::to_string(lo + offset) + ")";
    };
    calls_.knownLink = lo;
    serveResolved();
    const std::string stub = "nameserver 127.0.0.53\n";
    struct Case {
        const char* name;
        std::string resolvConf;
        int ifindex;
        bool refuse;
        const char* outcome;  // "set", "not managed" or the error's text
        std::vector<std::string> calls;
    };
    // The expected calls show where each case stops: an unknown link after GetLink, a file without
    // the stub before any call, and a refusal at SetLinkDNS followed by the revert.
    const Case cases[] = {
        {"managed", stub, lo, false, "set",
         {at("GetLink"), at("ResolveAddress"), at("SetLinkDNS"), at("SetLinkDomains"), at("SetLinkDefaultRoute")}},
        {"link unknown", stub, lo + 1000, false, "not managed", {at("GetLink", 1000)}},
        {"no stub", "nameserver 192.168.77.1\n", lo, false, "not managed", {}},
        {"refused", stub, lo, true, "Access denied",
         {at("GetLink"), at("ResolveAddress"), at("SetLinkDNS"), at("RevertLink")}},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard lock(calls_.mutex);
            calls_.log.clear();
            calls_.callers.clear();
            calls_.refuseDns = c.refuse;
        }
        auto link = ResolvedLinkDns::applyWhereManaged(c.resolvConf, bus_, c.ifindex, kServers);
        // Three results are told apart: an error, success with an empty optional (nothing was
        // set), and success holding the guard.
        const std::string outcome = !link ? link.message() : link.value() ? "set" : "not managed";
        EXPECT_NE(outcome.find(c.outcome), std::string::npos) << c.name << ": " << outcome;
        EXPECT_EQ(log(), c.calls) << c.name;
        {
            std::lock_guard lock(calls_.mutex);
            EXPECT_LE(calls_.callers.size(), 1u) << c.name << ": one helper for the question and the settings";
            EXPECT_EQ(calls_.callers.count(::getpid()), 0u) << c.name;
        }
        if (link && link.value()) {
            // Reset here and not left to the end of the round, so the revert is in the log when
            // the next line looks for it.
            link.value().reset();  // the guard reverts
            EXPECT_EQ(log().back(), at("RevertLink")) << c.name;
        }
    }
}

// The policy: with the stub named and the link known, the servers go to
// resolved and the file stays as it is; otherwise the file is swapped.
TEST_F(ResolvedBusTest, TunnelDnsPrefersResolvedWhenItManagesDns) {
    const int loopback = static_cast<int>(::if_nametoindex("lo"));
    ASSERT_GT(loopback, 0);
    calls_.knownLink = loopback;
    serveResolved();
    const std::string stub = "nameserver 127.0.0.53\n";
    // Both paths lie in the test's own directory, so even a wrong turn to swapping the file would
    // leave the machine's resolv.conf alone.
    TunnelDnsOptions options{true, {dir_ + "/resolv.conf", dir_ + "/resolv.conf.velmora-saved"}, bus_};
    std::ofstream(options.paths.file) << stub;
    {
        TunnelDns dns = TunnelDns::set(options, kServers, "lo");
        EXPECT_EQ(dns.servers(), kServers);
        std::lock_guard lock(calls_.mutex);
        EXPECT_EQ(calls_.dns, kServers);
    }
    EXPECT_EQ(log().back(), "RevertLink(" + std::to_string(loopback) + ")");
    // No saved copy and an unchanged file together show that the swap was not used. Both are
    // checked after dns is gone, so they cover its cleanup too.
    EXPECT_FALSE(fs::exists(options.paths.saved));
    std::ifstream in(options.paths.file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), stub);
}

}  // namespace
}  // namespace velmora::hostnet

// Unit tests of the runtime's pieces: logger lines, descriptor parsing, the
// outbox batching, the in-memory network, and the device's UAPI serving and
// closed signal on the in-memory stand-ins.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <regex>
#include <thread>

#include "test_packets.h"
#include "wireguard/runtime/device.h"
#include "wireguard/runtime/memory_devices.h"
#include "wireguard/runtime/outbox.h"
#include "wireguard/runtime/uapi_session.h"

namespace velmora::wg {
namespace {

using namespace std::chrono_literals;

// The sink gets each line complete, newline included, so the checks can look at whole strings.
TEST(DeviceLogger, LinesCarryLevelPrefixTimeAndRespectTheLevel) {
    std::vector<std::string> lines;
    auto sink = [&](std::string_view l) { lines.emplace_back(l); };
    DeviceLogger errorsOnly(DeviceLogLevel::Error, "(utun) ", sink);
    errorsOnly.error("boom");
    errorsOnly.verbose("hidden");
    errorsOnly.errorf("code {}", 7);
    // Two lines for three calls: the verbose one is below the Error level and never reaches the
    // sink.
    ASSERT_EQ(lines.size(), 2u);
    // regex_match has to cover the whole string, so anything extra before the level, between the
    // parts or after the newline fails.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(ERROR: \(utun\) \d{4}/\d\d/\d\d \d\d:\d\d:\d\d boom\n)"))) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" code 7\n"));

    lines.clear();
    DeviceLogger verbose(DeviceLogLevel::Verbose, "(wg0) ", sink);
    verbose.verbose("tdev=wg0");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("DEBUG: (wg0) "));

    lines.clear();
    // Silent ranks below Error, so even error() produces no line.
    DeviceLogger silent(DeviceLogLevel::Silent, "(x) ", sink);
    silent.error("nothing");
    EXPECT_TRUE(lines.empty());
}

TEST(DeviceLogger, LevelFromText) {
    // In the first three checks the fallback differs from the expected level, so merely returning
    // the fallback would fail them.
    EXPECT_EQ(DeviceLogger::levelFromText("verbose", DeviceLogLevel::Error), DeviceLogLevel::Verbose);
    EXPECT_EQ(DeviceLogger::levelFromText("silent", DeviceLogLevel::Error), DeviceLogLevel::Silent);
    EXPECT_EQ(DeviceLogger::levelFromText("error", DeviceLogLevel::Silent), DeviceLogLevel::Error);
    EXPECT_EQ(DeviceLogger::levelFromText("", DeviceLogLevel::Error), DeviceLogLevel::Error);
}

TEST(ParseFdNumber, AcceptsUnsignedDecimalsOnly) {
    // "0042" must read as decimal 42, not as octal 34. 2147483647 is the largest 32-bit int, and
    // 4294967296 is 2^32, which would wrap to a plausible 0 if the parser cut it to 32 bits.
    struct Case {
        const char* text;
        int expected;  // -1: an error
    } cases[] = {{"0", 0}, {"3", 3}, {"0042", 42}, {"2147483647", 2147483647}, {"", -1}, {"-1", -1},
                 {"+3", -1}, {"3 ", -1}, {"0x10", -1}, {"abc", -1}, {"4294967296", -1}, {"99999999999", -1}};
    for (const auto& c : cases) {
        auto r = parseFdNumber(c.text);
        if (c.expected < 0) EXPECT_FALSE(r) << c.text;
        else {
            // ASSERT rather than EXPECT: value() may only be read from a successful result.
            ASSERT_TRUE(r) << c.text;
            EXPECT_EQ(r.value(), c.expected);
        }
    }
}

// A view, not a copy: the text must outlive the span. The tests pass string literals, which do.
std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string text(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

// The next `n` datagrams `bind` receives (fewer if it closes).
std::vector<std::string> receiveAll(MemoryBind& bind, size_t n) {
    // One block cut into n slots of 128 bytes, which is also the largest datagram the tests can
    // receive here. The spans point into it, so it must not be resized afterwards.
    std::vector<uint8_t> storage(n * 128);
    std::vector<std::span<uint8_t>> bufs;
    for (size_t i = 0; i < n; ++i) bufs.emplace_back(storage.data() + i * 128, 128);
    std::vector<size_t> sizes(n);
    std::vector<Endpoint> from(n);
    std::vector<uint16_t> segments(n);
    std::vector<std::string> got;
    // One receive may deliver fewer datagrams than asked for. Every call fills the slots from the
    // first one again, so the contents are copied into strings before the next call.
    while (got.size() < n) {
        auto r = bind.receive(bufs, sizes, from, segments);
        if (!r) break;
        for (size_t i = 0; i < r.value(); ++i) got.emplace_back(reinterpret_cast<char*>(bufs[i].data()), sizes[i]);
    }
    return got;
}

// Datagrams to two peers and packets for the TUN device are queued interleaved (b1, t1, b2, c1,
// b3, t2). Order is only checked within each destination, not between them.
TEST(Outbox, FlushKeepsOrderPerDirectionAndReusesNothingStale) {
    MemoryNetwork net;
    MemoryBind a(net, "10.1.0.1"), b(net, "10.1.0.2"), c(net, "10.1.0.3");
    ASSERT_TRUE(a.open(0, 0));
    ASSERT_TRUE(b.open(0, 0));
    ASSERT_TRUE(c.open(0, 0));
    MemoryTun tun;
    Outbox out;
    out.sendUdp(bytes("b1"), b.local());
    out.writeTun(bytes("t1"));
    out.sendUdp(bytes("b2"), b.local());
    out.sendUdp(bytes("c1"), c.local());
    out.sendUdp(bytes("b3"), b.local());
    out.writeTun(bytes("t2"));
    // UDP entries leave through `a`, TUN entries go to `tun`, and the outbox is empty afterwards.
    auto counters = out.flush(a, tun);
    EXPECT_EQ(counters.udpSendErrors, 0u);
    EXPECT_TRUE(out.empty());

    EXPECT_EQ(receiveAll(b, 3), (std::vector<std::string>{"b1", "b2", "b3"}));
    EXPECT_EQ(receiveAll(c, 1), (std::vector<std::string>{"c1"}));
    EXPECT_EQ(text(*tun.written(1s)), "t1");
    EXPECT_EQ(text(*tun.written(1s)), "t2");

    // A second round starts from an empty arena.
    out.writeTun(bytes("t3"));
    out.flush(a, tun);
    EXPECT_EQ(text(*tun.written(1s)), "t3");
    // A packet left over from the first round, or t3 written twice, would turn up here.
    EXPECT_FALSE(tun.written(10ms));
}

// Datagrams the core encrypts into the outbox's own space go out as
// written, also when later ones make the arena grow and move; datagrams
// handed over from elsewhere are copied.
TEST(Outbox, DatagramsWrittenIntoItsSpaceSurviveTheArenaGrowing) {
    MemoryNetwork net;
    MemoryBind a(net, "10.1.1.1"), b(net, "10.1.1.2");
    ASSERT_TRUE(a.open(0, 0));
    ASSERT_TRUE(b.open(0, 0));
    MemoryTun tun;
    Outbox out;
    // 4000 bytes in all, collected in small steps so that the arena has to grow while earlier
    // datagrams are already queued.
    constexpr size_t kCount = 40, kSize = 100;
    for (size_t i = 0; i < kCount; ++i) {
        // Indices 4, 9, ... 39: eight datagrams come from outside, the other 32 are written in
        // place, so both kinds alternate in one flush.
        if (i % 5 == 4) {
            std::vector<uint8_t> elsewhere(kSize, uint8_t(i));
            out.sendUdp(elsewhere, b.local());
            std::fill(elsewhere.begin(), elsewhere.end(), 0);  // the outbox must not refer to it
            continue;
        }
        // The space may be larger than requested, so only its first kSize bytes are filled and
        // sent. It is asked for anew each round, because a span from an earlier round may point to
        // the arena's old place.
        auto room = out.datagramSpace(kSize);
        ASSERT_GE(room.size(), kSize);
        std::fill(room.begin(), room.begin() + kSize, uint8_t(i));
        out.sendUdp(room.first(kSize), b.local());
    }
    EXPECT_EQ(out.flush(a, tun).udpSendErrors, 0u);

    auto got = receiveAll(b, kCount);
    ASSERT_EQ(got.size(), kCount);
    // Each datagram is filled with its own index, so a wrong offset, a swap or a zeroed source
    // shows up as wrong content.
    for (size_t i = 0; i < kCount; ++i) EXPECT_EQ(got[i], std::string(kSize, char(i))) << "datagram " << i;
}

TEST(MemoryNetwork, FilterDropsAndDuplicatesAndSourceIsTheSender) {
    MemoryNetwork net;
    MemoryBind a(net, "10.2.0.1"), b(net, "10.2.0.2");
    ASSERT_TRUE(a.open(0, 0));
    auto port = b.open(5555, 0);
    ASSERT_TRUE(port);
    EXPECT_EQ(port.value(), 5555);
    // Same address and port as `b`, which is still open, so this open has to fail.
    MemoryBind clash(net, "10.2.0.2");
    EXPECT_FALSE(clash.open(5555, 0));

    // The filter returns how many copies to deliver: "x-dropped" gives 0 and "dup" gives 2, so `b`
    // gets two datagrams of 3 bytes.
    net.setFilter([](const std::vector<uint8_t>& d, const Endpoint&, const Endpoint&) { return d[0] == 'x' ? 0 : 2; });
    std::vector<std::span<const uint8_t>> msgs{bytes("x-dropped"), bytes("dup")};
    ASSERT_TRUE(a.send(msgs, b.local()));
    std::vector<uint8_t> storage(128);
    std::vector<std::span<uint8_t>> bufs{{storage.data(), 64}, {storage.data() + 64, 64}};
    std::vector<size_t> sizes(2);
    std::vector<Endpoint> from(2);
    // Preset to 7 so that the zero expected below must have been written by receive().
    std::vector<uint16_t> segments(2, 7);
    auto r = b.receive(bufs, sizes, from, segments);
    ASSERT_TRUE(r);
    ASSERT_EQ(r.value(), 2u);
    EXPECT_EQ(sizes[0], 3u);
    EXPECT_EQ(sizes[1], 3u);
    EXPECT_EQ(from[0], a.local());
    EXPECT_EQ(segments[0], 0u);  // one datagram per buffer
}

struct MemoryDevice {
    explicit MemoryDevice(MemoryNetwork& net, const std::string& ip = "10.9.0.1", bool up = true)
        : tunPtr(new MemoryTun("mem0", 1420, up)), bindPtr(new MemoryBind(net, ip)),
          logger(DeviceLogLevel::Verbose, "(mem0) ", [this](std::string_view l) {
              std::lock_guard lock(logMutex);
              log += l;
          }),
          device(std::unique_ptr<TunDevice>(tunPtr), std::unique_ptr<UdpBind>(bindPtr), logger,
                 CipherChoice{&libgcryptDataCipher(), "Data messages on libgcrypt"}) {}
    // Returns a copy made under the lock, since the device may log from another thread while a
    // test reads.
    std::string logText() {
        std::lock_guard lock(logMutex);
        return log;
    }
    MemoryTun* tunPtr;
    MemoryBind* bindPtr;
    std::mutex logMutex;
    std::string log;
    DeviceLogger logger;
    Device device;
};

TEST(Device, ClosedSignalFiresWhenTheTunDeviceFails) {
    MemoryNetwork net;
    MemoryDevice d(net);
    EXPECT_FALSE(d.device.isClosed());
    d.tunPtr->fail();
    pollfd p{d.device.closedFd(), POLLIN, 0};
    // poll returns 0 on a timeout, so 1 means the descriptor became readable within five seconds.
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_TRUE(d.device.isClosed());
    d.device.close();  // joins; still fine after the failure
    d.device.close();
    // Checked after close() has joined, so the log is no longer growing.
    EXPECT_NE(d.logText().find("closing the device"), std::string::npos);
}

TEST(Device, WaitUntilUpFollowsTheInterfaceEvents) {
    MemoryNetwork net;
    MemoryDevice d(net, "10.9.0.1", /*up=*/false);
    // The interface starts down and nothing raises it, so this wait has to run out.
    EXPECT_FALSE(d.device.waitUntilUp(std::chrono::milliseconds(100)));
    d.tunPtr->setUp(true);
    EXPECT_TRUE(d.device.waitUntilUp(std::chrono::seconds(20)));
    d.device.close();
    // The interface was last set up, yet a closed device must not report itself as up.
    EXPECT_FALSE(d.device.waitUntilUp(std::chrono::seconds(20)));
}

TEST(Device, CloseFiresTheClosedSignalAndReleasesThePort) {
    MemoryNetwork net;
    MemoryDevice d(net);
    uint16_t port = d.device.listenPort();
    EXPECT_NE(port, 0);
    d.device.close();
    EXPECT_TRUE(d.device.isClosed());
    // Uses the device's own IP, because a port still held on that address makes open() fail.
    MemoryBind other(net, "10.9.0.1");
    EXPECT_TRUE(other.open(port, 0)) << "the closed device still holds its port";
}

// Runs `request` through a UAPI session on a socket pair; returns the answer
// read until the server closed its side.
std::string uapiExchange(Device& device, const std::string& request) {
    // sv[0] is the client's end; sv[1] goes to the server thread, whose UniqueFd closes it when
    // serveUapi returns. That close ends the recv loop below.
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    UniqueFd client(sv[0]);
    std::jthread server([&device, fd = sv[1]] { serveUapi(device, UniqueFd(fd)); });
    // The request goes out in one send. The shutdown after it gives the server end of input while
    // the answer can still be read.
    EXPECT_EQ(::send(client.get(), request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    ::shutdown(client.get(), SHUT_WR);
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(client.get(), buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
    return answer;
}

TEST(Device, ServesUapiGetAndSetOnAConnection) {
    MemoryNetwork net;
    MemoryDevice d(net);
    auto keys = test::makeKeyPair();
    auto peer = test::makeKeyPair();

    // Several requests on one connection, answered in order.
    std::string answer = uapiExchange(d.device, "set=1\nprivate_key=" + keys.privateHex + "\nlisten_port=7001\npublic_key=" +
                                                peer.publicHex + "\nallowed_ip=10.0.0.2/32\n\nget=1\n\n");
    // The set's own reply comes first, closed by an empty line; the get's listing follows with its
    // own errno at the end.
    ASSERT_TRUE(answer.starts_with("errno=0\n\n")) << answer;
    EXPECT_NE(answer.find("private_key=" + keys.privateHex + "\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("listen_port=7001\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("public_key=" + peer.publicHex + "\n"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("errno=0\n\n"));
    // listen_port rebinds the bind.
    EXPECT_EQ(d.device.listenPort(), 7001);
    // Asks the bind itself, so a device that only stored the new number would fail.
    EXPECT_EQ(d.bindPtr->local().text(), "10.9.0.1:7001");

    // A malformed set gets a non-zero errno and the connection goes on.
    answer = uapiExchange(d.device, "set=1\nbogus_key=1\n\nget=1\n\n");
    // The first errno belongs to the failed set, the last one to the get that follows on the same
    // connection.
    ASSERT_TRUE(answer.starts_with("errno=")) << answer;
    EXPECT_FALSE(answer.starts_with("errno=0\n")) << answer;
    EXPECT_TRUE(answer.ends_with("errno=0\n\n")) << answer;

    // An unknown operation drops the connection without an answer.
    EXPECT_EQ(uapiExchange(d.device, "delete=1\n\nget=1\n\n"), "");
    // A request cut short gets no answer either.
    EXPECT_EQ(uapiExchange(d.device, "set=1\nlisten_port=7002\n"), "");
    // Without the closing empty line the set is incomplete, so its port 7002 must not have been
    // applied.
    EXPECT_EQ(d.device.listenPort(), 7001);
}

// The squatter holds port 7100 on the device's IP before the device exists. The failed change must
// come back as an errno and leave the device listening on some other port.
TEST(Device, ListenPortTakenIsAnErrorAndTheDeviceStaysReachable) {
    MemoryNetwork net;
    MemoryBind squatter(net, "10.9.0.1");
    ASSERT_TRUE(squatter.open(7100, 0));
    MemoryDevice d(net);
    EXPECT_EQ(d.device.uapiSet("listen_port=7100\n"), EADDRINUSE);
    EXPECT_NE(d.device.listenPort(), 0);
    EXPECT_NE(d.device.listenPort(), 7100);
}

TEST(Device, CloseEndsAServedConnection) {
    MemoryNetwork net;
    MemoryDevice d(net);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    UniqueFd client(sv[0]);
    // Written by the server thread and read here while it runs, hence atomic.
    std::atomic<bool> returned{false};
    std::jthread server([&] {
        serveUapi(d.device, UniqueFd(sv[1]));
        returned = true;
    });
    // Gives the session time to start; one that returned at once would be caught by the next
    // check.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned.load());
    // The client end stays open and has sent nothing, so only close() can end the session. If it
    // did not, the join below would hang.
    d.device.close();
    server.join();
    EXPECT_TRUE(returned.load());
}

}  // namespace
}  // namespace velmora::wg

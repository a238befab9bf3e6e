// libgcrypt failing while the device works: the packet it fails on is
// dropped, counted and logged once; the core and the device's threads
// carry on, and work again once the library does. The failure is made
// where the library is entered: this test program is linked with
// gcry_md_open wrapped (BLAKE2s, which every handshake message needs).
#include <gcrypt.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../core/two_cores.h"
#include "test_packets.h"
#include "wireguard/runtime/device.h"
#include "wireguard/runtime/memory_devices.h"

namespace {
std::atomic<bool> gFailing{false};
}  // namespace

extern "C" {
gcry_error_t __real_gcry_md_open(gcry_md_hd_t* handle, int algorithm, unsigned int flags);
gcry_error_t __wrap_gcry_md_open(gcry_md_hd_t* handle, int algorithm, unsigned int flags) {
    if (gFailing.load()) return gcry_error(GPG_ERR_ENOMEM);
    return __real_gcry_md_open(handle, algorithm, flags);
}
}

namespace velmora::wg {
namespace {

using namespace std::chrono_literals;
using testing::countType;
using testing::ipv4;
using testing::TwoCores;

size_t linesWith(const std::vector<std::string>& lines, const std::string& text) {
    size_t n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
}

const std::string kLogged = "the crypto library failed";

TEST(CryptoFailure, CoreDropsThePacketCountsItAndLogsOnce) {
    TwoCores t;
    t.configure();
    // B's library fails on A's initiation, twice: no response, no session.
    const auto failOnB = [](testing::Datagram&, bool fromA) {
        gFailing = fromA;
        return true;
    };
    for (int i = 0; i < 2; ++i) {
        std::vector<testing::Datagram> wire;
        EXPECT_NO_THROW(wire = t.send(t.a, ipv4("10.0.0.1", "10.0.0.2"), failOnB));
        gFailing = false;
        EXPECT_EQ(countType(wire, 1), i == 0 ? 1u : 0u);  // the second waits for the retry timer
        EXPECT_EQ(countType(wire, 2), 0u);
        t.advance(6s, failOnB);
        gFailing = false;
    }
    EXPECT_GE(t.b.core.cryptoFailures(), 2u);
    EXPECT_EQ(linesWith(t.b.wire.logs, kLogged), 1u);
    EXPECT_TRUE(t.b.wire.tun.empty());

    // A's own library fails on its initiation: the packet waits, nothing is sent.
    TwoCores u;
    u.configure();
    gFailing = true;
    std::vector<testing::Datagram> wire;
    EXPECT_NO_THROW(wire = u.send(u.a, ipv4("10.0.0.1", "10.0.0.2")));
    gFailing = false;
    EXPECT_TRUE(wire.empty());
    EXPECT_EQ(u.a.core.cryptoFailures(), 1u);
    EXPECT_EQ(linesWith(u.a.wire.logs, kLogged), 1u);
    // With the library back, the next packet starts the handshake, and the
    // one that waited goes too.
    u.send(u.a, ipv4("10.0.0.1", "10.0.0.2"));
    EXPECT_EQ(u.b.wire.tun.size(), 2u);
}

TEST(CryptoFailure, DeviceThreadsCarryOnAndTheTunnelWorksOnceTheLibraryDoes) {
    MemoryNetwork net;
    std::mutex logMutex;
    std::vector<std::string> logs;
    DeviceLogger logger(DeviceLogLevel::Error, "", [&](std::string_view line) {
        std::lock_guard lock(logMutex);
        logs.emplace_back(line);
    });
    auto* tunA = new MemoryTun("mem");
    auto* bindA = new MemoryBind(net, "192.0.2.1");
    auto* tunB = new MemoryTun("mem");
    auto* bindB = new MemoryBind(net, "192.0.2.2");
    // The failure is made in libgcrypt, so both devices seal data with it.
    const CipherChoice cipher{&libgcryptDataCipher(), "Data messages on libgcrypt"};
    Device a(std::unique_ptr<TunDevice>(tunA), std::unique_ptr<UdpBind>(bindA), logger, cipher);
    Device b(std::unique_ptr<TunDevice>(tunB), std::unique_ptr<UdpBind>(bindB), logger, cipher);
    const auto ka = test::makeKeyPair(), kb = test::makeKeyPair();
    ASSERT_EQ(a.uapiSet("private_key=" + ka.privateHex + "\npublic_key=" + kb.publicHex +
                        "\nendpoint=" + bindB->local().text() + "\nallowed_ip=10.0.0.2/32\n"),
              0);
    ASSERT_EQ(b.uapiSet("private_key=" + kb.privateHex + "\npublic_key=" + ka.publicHex + "\nallowed_ip=10.0.0.1/32\n"),
              0);

    gFailing = true;
    tunA->inject(test::ipv4Udp("10.0.0.1", "10.0.0.2", 1000, 2000, "first"));
    for (int i = 0; i < 500 && a.stats().cryptoFailures == 0; ++i) std::this_thread::sleep_for(10ms);
    gFailing = false;
    EXPECT_GE(a.stats().cryptoFailures, 1u);
    EXPECT_FALSE(a.isClosed());
    EXPECT_FALSE(b.isClosed());
    {
        std::lock_guard lock(logMutex);
        EXPECT_EQ(linesWith(logs, kLogged), 1u);
    }
    tunA->inject(test::ipv4Udp("10.0.0.1", "10.0.0.2", 1000, 2000, "second"));
    auto got = tunB->written(10s);
    ASSERT_TRUE(got) << "nothing crossed the tunnel once the library worked again";
}

}  // namespace
}  // namespace velmora::wg

/*
 * Checks the text form of the configuration protocol at two levels. The UapiParse tests hand text
 * straight to parseUapiSet and look at the DeviceChange it fills or the errno value it returns.
 * The UapiCore tests send text through a real Core with uapiSet and compare what uapiGet prints
 * afterwards, so parsing, applying and printing are checked together. Core state carries over from
 * one set to the next within a test, so the order of the calls matters there.
 */
#include "wireguard/core/uapi_config.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "two_cores.h"

namespace velmora::wg {
namespace {

using testing::Node;

// 64 hex digits ending in mixed case, so a parse followed by hexKey shows that both cases are read
// and lower case is written.
const std::string kKey1 = std::string(62, '1') + "aB";
const std::string kKey2 = std::string(64, '2');

// Lines before the first public_key set the device; later ones belong to the latest public_key.
// The last line has no '=', which would be EPROTO if the parser read past the blank line.
TEST(UapiParse, EveryKey) {
    DeviceChange c;
    ASSERT_EQ(parseUapiSet("private_key=" + kKey1 + "\nlisten_port=51820\nfwmark=4660\nreplace_peers=true\n"
                           "public_key=" + kKey2 + "\nupdate_only=true\npreshared_key=" + kKey1 +
                           "\nendpoint=[::1]:9\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\n"
                           "allowed_ip=10.0.0.0/8\nallowed_ip=fd00::/64\nprotocol_version=1\n"
                           "public_key=" + kKey1 + "\nremove=true\n\nignored after the blank line\n",
                           c),
              0);
    ASSERT_TRUE(c.privateKey);
    EXPECT_EQ(hexKey(*c.privateKey), std::string(62, '1') + "ab");
    EXPECT_EQ(c.listenPort, 51820);
    EXPECT_EQ(c.fwmark, 4660u);
    EXPECT_TRUE(c.replacePeers);
    ASSERT_EQ(c.peers.size(), 2u);
    const PeerChange& p = c.peers[0];
    EXPECT_EQ(hexKey(p.publicKey), kKey2);
    EXPECT_TRUE(p.updateOnly);
    EXPECT_FALSE(p.remove);
    ASSERT_TRUE(p.presharedKey);
    ASSERT_TRUE(p.endpoint);
    EXPECT_EQ(p.endpoint->text(), "[::1]:9");
    EXPECT_EQ(p.persistentKeepalive, 25);
    EXPECT_TRUE(p.replaceAllowedIps);
    ASSERT_EQ(p.allowedIps.size(), 2u);
    EXPECT_EQ(p.allowedIps[1].text(), "fd00::/64");
    EXPECT_TRUE(c.peers[1].remove);
}

// A line without '=' gives EPROTO. A line with the key=value shape but an unknown key, a bad value
// or the wrong section gives EINVAL.
TEST(UapiParse, MalformedInput) {
    struct Case {
        std::string body;
        int err;
    };
    // Put in front of a peer key, this opens a peer section, so the error comes from the line
    // after it and not from a missing peer.
    const std::string peer = "public_key=" + kKey2 + "\n";
    const Case cases[] = {
        {"private_key\n", EPROTO},
        {"garbage line\n", EPROTO},
        {"private_key=" + kKey1.substr(1) + "\n", EINVAL},
        {"private_key=" + kKey1 + "0\n", EINVAL},
        {"private_key=" + std::string(63, '0') + "g\n", EINVAL},
        {"listen_port=65536\n", EINVAL},
        {"listen_port=-1\n", EINVAL},
        {"listen_port=\n", EINVAL},
        {"listen_port= 5\n", EINVAL},
        {"fwmark=4294967296\n", EINVAL},
        {"fwmark=0x10\n", EINVAL},
        {"replace_peers=false\n", EINVAL},
        {"unknown_key=1\n", EINVAL},
        {"endpoint=1.2.3.4:5\n", EINVAL},  // a peer key before any peer
        {"public_key=zz\n", EINVAL},
        {peer + "endpoint=example.com:51820\n", EINVAL},
        {peer + "endpoint=1.2.3.4\n", EINVAL},
        {peer + "allowed_ip=10.0.0.0/33\n", EINVAL},
        {peer + "allowed_ip=\n", EINVAL},
        {peer + "persistent_keepalive_interval=65536\n", EINVAL},
        {peer + "protocol_version=2\n", EINVAL},
        {peer + "remove=1\n", EINVAL},
        {peer + "update_only=yes\n", EINVAL},
        {peer + "replace_allowed_ips=false\n", EINVAL},
        {peer + "preshared_key=123\n", EINVAL},
        {peer + "private_key=" + kKey1 + "\n", EINVAL},  // device key inside a peer
        {peer + "listen_port=1\n", EINVAL},
    };
    for (const Case& c : cases) {
        DeviceChange out;
        EXPECT_EQ(parseUapiSet(c.body, out), c.err) << c.body;
    }
    // Empty text is a valid request. An empty value is accepted for fwmark, although listen_port=
    // is refused above.
    DeviceChange out;
    EXPECT_EQ(parseUapiSet("", out), 0);
    EXPECT_EQ(parseUapiSet("fwmark=\n", out), 0);  // an empty mark clears it
    EXPECT_EQ(out.fwmark, 0u);
}

class UapiCore : public ::testing::Test {
protected:
    // Seeds far enough apart give different keys. Node clamps each private key already, so
    // clamping it again would leave the text that get() is compared with unchanged.
    Node dev{1, "192.0.2.1:51820"};
    // These two only lend their keys and addresses; their cores are not run.
    Node p1{50, "192.0.2.50:1"}, p2{60, "192.0.2.60:1"};
    TimePoint now = TimePoint{} + std::chrono::hours(1);
    int set(const std::string& body) { return dev.core.uapiSet(body, now, dev.wire); }
    // Copies the text into a std::string within the same expression, while the object returned by
    // uapiGet is still alive.
    std::string get() { return std::string(std::string_view(dev.core.uapiGet())); }
};

TEST_F(UapiCore, GetShowsWhatWasSet) {
    ASSERT_EQ(set("private_key=" + dev.privHex() + "\nlisten_port=1234\nfwmark=7\npublic_key=" + p1.pubHex() +
                  "\npreshared_key=" + kKey2 + "\nendpoint=192.0.2.50:1\npersistent_keepalive_interval=0\n"
                  "allowed_ip=10.0.0.0/24\nallowed_ip=fd00::/64\n"),
              0);
    // Port and mark changed in one request, and the core reports them together in a single
    // bindChanged call.
    EXPECT_EQ(dev.wire.bindCalls, 1);
    EXPECT_EQ(dev.wire.lastPort, 1234);
    EXPECT_EQ(dev.wire.lastMark, 7u);
    // Plays the runtime's part: after bindChanged it tells the core which port it got.
    dev.core.setBoundPort(1234);
    EXPECT_EQ(dev.core.listenPort(), 1234);
    EXPECT_EQ(dev.core.fwmark(), 7u);
    // The whole text is compared, so the order of the lines is fixed too. Zero counters, handshake
    // times and keepalive are still printed for a peer.
    EXPECT_EQ(get(), "private_key=" + dev.privHex() + "\nlisten_port=1234\nfwmark=7\npublic_key=" + p1.pubHex() +
                         "\npreshared_key=" + kKey2 +
                         "\nprotocol_version=1\nendpoint=192.0.2.50:1\nlast_handshake_time_sec=0\n"
                         "last_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=0\n"
                         "allowed_ip=10.0.0.0/24\nallowed_ip=fd00::/64\n");
    // The port the runtime really bound is what `get` reports.
    dev.core.setBoundPort(40000);
    EXPECT_NE(get().find("listen_port=40000\n"), std::string::npos);
}

TEST_F(UapiCore, PeerLifecycleKeys) {
    ASSERT_EQ(set("private_key=" + dev.privHex() + "\npublic_key=" + p1.pubHex() + "\nallowed_ip=10.0.0.1/32\n"), 0);
    // update_only never creates; remove deletes; replace_allowed_ips replaces.
    ASSERT_EQ(set("public_key=" + p2.pubHex() + "\nupdate_only=true\nallowed_ip=10.0.0.2/32\n"), 0);
    EXPECT_EQ(get().find(p2.pubHex()), std::string::npos);
    ASSERT_EQ(set("public_key=" + p1.pubHex() + "\nupdate_only=true\nreplace_allowed_ips=true\n"
                  "allowed_ip=10.9.0.0/16\npublic_key=" + p2.pubHex() + "\nallowed_ip=10.0.0.1/32\n"),
              0);
    std::string g = get();
    EXPECT_EQ(g.find("allowed_ip=10.0.0.1/32\nallowed_ip=10.9.0.0/16"), std::string::npos) << g;
    // A peer's prefixes are printed after its public_key line, so the key must have the smaller
    // offset.
    EXPECT_LT(g.find(p1.pubHex()), g.find("allowed_ip=10.9.0.0/16"));
    EXPECT_LT(g.find(p2.pubHex()), g.find("allowed_ip=10.0.0.1/32"));  // the prefix moved to p2
    ASSERT_EQ(set("public_key=" + p1.pubHex() + "\nremove=true\n"), 0);
    EXPECT_EQ(get().find(p1.pubHex()), std::string::npos);
    ASSERT_EQ(set("replace_peers=true\n"), 0);
    // With no peer listed after it, replace_peers empties the list but leaves the private key
    // alone. An unset port and mark print no line.
    EXPECT_EQ(get(), "private_key=" + dev.privHex() + "\n");
}

TEST_F(UapiCore, OwnKeyAndKeyChanges) {
    // Naming the device's own key is not an error: the request succeeds and the peer's lines have
    // no effect.
    ASSERT_EQ(set("private_key=" + dev.privHex() + "\npublic_key=" + dev.pubHex() + "\nallowed_ip=10.0.0.1/32\n"), 0);
    EXPECT_EQ(get().find("public_key="), std::string::npos);  // ourselves: ignored
    // A new private key whose public key is a configured peer removes that peer.
    ASSERT_EQ(set("public_key=" + p1.pubHex() + "\n"), 0);
    ASSERT_EQ(set("private_key=" + p1.privHex() + "\n"), 0);
    EXPECT_EQ(get(), "private_key=" + p1.privHex() + "\n");
    // An all-zero private key means none.
    ASSERT_EQ(set("private_key=" + std::string(64, '0') + "\n"), 0);
    EXPECT_EQ(get(), "");
}

// Each bad request starts with valid lines, and those must not take effect either: the whole text
// has to be accepted before anything is applied.
TEST_F(UapiCore, ErrorsChangeNothing) {
    ASSERT_EQ(set("private_key=" + dev.privHex() + "\n"), 0);
    EXPECT_EQ(set("public_key=" + p1.pubHex() + "\nallowed_ip=10.0.0.1/32\nbogus=1\n"), EINVAL);
    EXPECT_EQ(set("listen_port=99\nfwmark\n"), EPROTO);
    EXPECT_EQ(get(), "private_key=" + dev.privHex() + "\n");
    // Neither the refused listen_port=99 nor the accepted private key asked for a new bind.
    EXPECT_EQ(dev.wire.bindCalls, 0);
}

}  // namespace
}  // namespace velmora::wg

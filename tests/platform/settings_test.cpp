/*
 * Builds Settings from an in-memory map in place of the process environment, so a result depends
 * only on the variables a test names. The tests go from defaults through accepted words and
 * overrides to malformed values, whose error must contain the variable's name.
 */
#include "platform/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using velmora::Settings;

namespace {

// Gives fromLookup null for a name missing from the map and a pointer to the stored text
// otherwise, so an empty value differs from an absent one: no VELMORA_CLIENT_KEY gives the
// default, an empty one is refused. The pointers lead into the map, which for a temporary argument
// lives only until the calling statement ends.
velmora::Result<Settings> withEnv(const std::map<std::string, std::string>& env) {
    return Settings::fromLookup([&](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    });
}

TEST(Settings, DefaultsWithoutEnvironment) {
    auto s = withEnv({});
    ASSERT_TRUE(s.isOk());
    EXPECT_EQ(s.value().primaryApiHost, "api.velmora.net");
    EXPECT_EQ(s.value().fallbackBackendHost, "backend.velmora.net");
    EXPECT_EQ(s.value().txtResolver.text(), "1.1.1.1:853");
    EXPECT_EQ(s.value().aResolver.text(), "8.8.8.8:853");
    // Asserted, not just expected, so that the test stops before indexing a list that is too
    // short.
    ASSERT_EQ(s.value().dnsServers.size(), 4u);
    EXPECT_EQ(s.value().dnsServers[1].text(), "1.0.0.1:853");
    EXPECT_EQ(s.value().clientKey, "velmora-cli-key01");
    EXPECT_EQ(s.value().ipEchoUrl, "http://ip.velmora.net");
    EXPECT_TRUE(s.value().tunnelDns);
    EXPECT_EQ(s.value().wgCipher, velmora::WgCipher::Auto);
    EXPECT_EQ(s.value().killSwitch, velmora::KillSwitchMode::Off);
}

TEST(Settings, WgCipherNamesEachLibraryOrAuto) {
    const std::pair<const char*, velmora::WgCipher> cases[] = {
        {"auto", velmora::WgCipher::Auto},
        {"libgcrypt", velmora::WgCipher::Libgcrypt},
        {"openssl", velmora::WgCipher::Openssl},
    };
    for (auto [value, want] : cases) {
        auto s = withEnv({{"VELMORA_WG_CIPHER", value}});
        ASSERT_TRUE(s.isOk()) << value << ": " << s.message();
        EXPECT_EQ(s.value().wgCipher, want) << value;
    }
}

TEST(Settings, KillSwitchModes) {
    const std::pair<const char*, velmora::KillSwitchMode> cases[] = {
        {"off", velmora::KillSwitchMode::Off}, {"on", velmora::KillSwitchMode::On}, {"allow-lan", velmora::KillSwitchMode::AllowLan}};
    for (auto [text, mode] : cases) {
        auto s = withEnv({{"VELMORA_KILL_SWITCH", text}});
        ASSERT_TRUE(s.isOk()) << s.message();
        EXPECT_EQ(s.value().killSwitch, mode) << text;
        // The name function must reverse the parsing: each mode prints as the word that selected
        // it.
        EXPECT_STREQ(velmora::killSwitchModeName(mode), text);
    }
}

TEST(Settings, OverridesAreApplied) {
    auto s = withEnv({{"VELMORA_PRIMARY_API_HOST", "api.test"},
                      {"VELMORA_TXT_RESOLVER", "127.0.0.1:8853"},
                      {"VELMORA_DNS_SERVERS", "127.0.0.2:853,[::1]:9853"},
                      {"VELMORA_IP_ECHO_URL", "http://127.0.0.1:8080/ip"},
                      {"SSL_CERT_FILE", "/tmp/ca.pem"},
                      {"VELMORA_TUNNEL_DNS", "off"}});
    ASSERT_TRUE(s.isOk()) << s.message();
    EXPECT_EQ(s.value().primaryApiHost, "api.test");
    EXPECT_EQ(s.value().txtResolver.port, 8853);
    // The two servers given replace the four defaults; they are not added to them.
    ASSERT_EQ(s.value().dnsServers.size(), 2u);
    // Brackets belong to the written form only: [::1]:9853 is stored as ::1, and text() puts them
    // back.
    EXPECT_EQ(s.value().dnsServers[1].ip, "::1");
    EXPECT_EQ(s.value().dnsServers[1].text(), "[::1]:9853");
    EXPECT_EQ(s.value().caFile, "/tmp/ca.pem");
    EXPECT_FALSE(s.value().tunnelDns);
}

TEST(Settings, MalformedValuesNameTheVariable) {
    const std::pair<const char*, const char*> cases[] = {
        {"VELMORA_TXT_RESOLVER", "1.1.1.1"},
        {"VELMORA_A_RESOLVER", "dns.example:853"},
        {"VELMORA_A_RESOLVER", "8.8.8.8:0"},
        {"VELMORA_DNS_SERVERS", "1.1.1.1:853,,8.8.8.8:853"},
        {"VELMORA_PRIMARY_API_HOST", "api host"},
        {"VELMORA_FALLBACK_BACKEND_HOST", ""},
        {"VELMORA_IP_ECHO_URL", "ftp://x"},
        {"VELMORA_CLIENT_KEY", ""},
        {"VELMORA_TUNNEL_DNS", "yes"},
        {"VELMORA_TUNNEL_DNS", "OFF"},
        {"VELMORA_TUNNEL_DNS", ""},
        {"VELMORA_WG_CIPHER", "OpenSSL"},
        {"VELMORA_WG_CIPHER", "gcrypt"},
        {"VELMORA_WG_CIPHER", "openssl "},
        {"VELMORA_WG_CIPHER", ""},
        {"VELMORA_KILL_SWITCH", "ON"},
        {"VELMORA_KILL_SWITCH", "yes"},
        {"VELMORA_KILL_SWITCH", "allow_lan"},
        {"VELMORA_KILL_SWITCH", ""},
    };
    for (auto [name, value] : cases) {
        SCOPED_TRACE(std::string(name) + "=" + value);
        auto s = withEnv({{name, value}});
        ASSERT_FALSE(s.isOk());
        EXPECT_NE(s.message().find(name), std::string::npos) << s.message();
    }
}

}  // namespace

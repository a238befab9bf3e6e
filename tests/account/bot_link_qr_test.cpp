// The bot link's QR code at login: the drawing read back by a real decoder
// (zbarimg on an image made from the drawing's characters), its width, and
// its place in the login output: once, before the first prompt, on a
// terminal only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "account/bot_link_qr.h"
#include "account/login.h"
#include "fake_service.h"
#include "qr_decode.h"
#include "platform/unique_fd.h"

namespace velmora {
namespace {

const std::string kBot = "https://t.me/velmora_bot";

// The number of character cells of the widest line.
size_t widestLine(const std::string& drawing) {
    size_t widest = 0;
    for (const auto& row : test::qrDrawingModules(drawing)) widest = std::max(widest, row.size());
    return widest;
}

class BotLinkQr : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velmora-qr-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::setenv("HOME", dir_.c_str(), 1);
        service_.registrations = {Registration{"tok", "424242"}};
        service_.infos = {DeviceState{"424242", 0, "", ""}, DeviceState{"424242", 0, "", ""},
                          DeviceState{"424242", 7, "Ann", ""}};
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Runs the login flow with its output on `out`, ticks without waiting.
    void login(std::FILE* out) {
        config cfg;
        auto ticker = [] {
            return Ticker(kLoginPollPeriod, [] { return Ticker::Clock::time_point{}; }, [](Ticker::Clock::time_point) {});
        };
        ASSERT_TRUE(runLogin(cfg, service_, ticker, out).isOk());
        std::fclose(out);
    }

    // Everything written to the other end of `fd` until it is closed.
    static std::thread drain(int fd, std::string& into) {
        return std::thread([fd, &into] {
            char buf[4096];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) into.append(buf, static_cast<size_t>(n));
        });
    }

    std::string dir_;
    test::FakeService service_;
};

std::string prompt() { return "\rPlease send pin \033[32m424242\033[0m to Telegram Bot " + kBot + " "; }

TEST_F(BotLinkQr, DrawingsDecodeBackToTheLinkAndFitEightyColumns) {
    const std::string links[] = {
        kBot,
        kBot + "?start=Ab-9_z",
        "https://t.me/" + std::string(120, 'x'),
        "https://example.net/" + std::string(280, 'q'),
    };
    for (const auto& link : links) {
        auto drawing = drawQrCode(link);
        ASSERT_TRUE(drawing) << link.size() << ": " << drawing.message();
        EXPECT_LE(widestLine(drawing.value()), 80u) << link.size();
        EXPECT_EQ(test::decodeQrDrawing(drawing.value(), dir_), link);
    }
}

TEST_F(BotLinkQr, ALinkTooLongForEightyColumnsIsNotDrawn) {
    auto drawing = drawQrCode("https://example.net/" + std::string(400, 'q'));
    ASSERT_FALSE(drawing);
    EXPECT_NE(drawing.message().find("columns wide"), std::string::npos) << drawing.message();
}

TEST_F(BotLinkQr, OnATerminalTheCodeComesOnceBeforeTheFirstPrompt) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    UniqueFd masterFd(master);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios raw{};
    ASSERT_EQ(::tcgetattr(slave, &raw), 0);
    ::cfmakeraw(&raw);  // the bytes as written, no "\n" to "\r\n"
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);

    std::string seen;
    std::thread reader = drain(master, seen);
    login(::fdopen(slave, "w"));  // closes the terminal's side: the reader ends
    reader.join();

    auto drawing = drawQrCode(kBot);
    ASSERT_TRUE(drawing) << drawing.message();
    EXPECT_EQ(seen, drawing.value() + prompt() + prompt() + prompt() + "\r\nLogged in as Ann\n");
    EXPECT_EQ(test::decodeQrDrawing(seen.substr(0, seen.find('\r')), dir_), kBot);
}

TEST_F(BotLinkQr, IntoAPipeTheOutputIsThePromptsAlone) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd readEnd(fds[0]);
    std::string seen;
    std::thread reader = drain(fds[0], seen);
    login(::fdopen(fds[1], "w"));
    reader.join();
    EXPECT_EQ(seen, prompt() + prompt() + prompt() + "\r\nLogged in as Ann\n");
}

}  // namespace
}  // namespace velmora

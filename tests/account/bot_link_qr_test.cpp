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
#include "platform/unique_fd.h"

namespace velmora {
namespace {

const std::string kBot = "https://t.me/velmora_bot";

// The drawing's cells as modules: true for light. Each character is one
// column of two module rows (upper half, lower half).
std::vector<std::vector<bool>> modulesOf(const std::string& drawing) {
    std::string plain = std::regex_replace(drawing, std::regex("\033\\[[0-9;]*m"), "");
    std::vector<std::vector<bool>> rows;
    size_t start = 0;
    while (start < plain.size()) {
        size_t nl = plain.find('\n', start);
        std::string line = plain.substr(start, nl - start);
        start = nl + 1;
        std::vector<bool> top, bottom;
        for (size_t i = 0; i < line.size();) {
            std::string cell = line[i] == ' ' ? " " : line.substr(i, 3);
            i += cell.size();
            top.push_back(cell == "\u2588" || cell == "\u2580");
            bottom.push_back(cell == "\u2588" || cell == "\u2584");
            EXPECT_TRUE(cell == " " || cell == "\u2588" || cell == "\u2580" || cell == "\u2584") << cell;
        }
        rows.push_back(top);
        rows.push_back(bottom);
    }
    return rows;
}

// Renders the modules as a greyscale image (dark modules black) and reads
// it with zbarimg; gives what the decoder found.
std::string decode(const std::string& drawing, const std::string& dir) {
    auto rows = modulesOf(drawing);
    const int scale = 6;
    const int h = static_cast<int>(rows.size()) * scale;
    const int w = static_cast<int>(rows.at(0).size()) * scale;
    std::string image = dir + "/drawing.pgm";
    {
        std::ofstream f(image, std::ios::binary);
        f << "P5\n" << w << " " << h << "\n255\n";
        for (const auto& row : rows)
            for (int y = 0; y < scale; ++y)
                for (bool light : row)
                    for (int x = 0; x < scale; ++x) f.put(light ? static_cast<char>(255) : 0);
    }
    // Its standard error has D-Bus noise on machines without a session bus.
    std::string command = "zbarimg --quiet --raw " + image + " 2>" + dir + "/zbarimg.err";
    std::FILE* p = ::popen(command.c_str(), "r");
    std::string out;
    char buf[512];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << out << std::ifstream(dir + "/zbarimg.err").rdbuf();
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The number of character cells of the widest line.
size_t widestLine(const std::string& drawing) {
    size_t widest = 0;
    for (const auto& row : modulesOf(drawing)) widest = std::max(widest, row.size());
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
        EXPECT_EQ(decode(drawing.value(), dir_), link);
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
    EXPECT_EQ(decode(seen.substr(0, seen.find('\r')), dir_), kBot);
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

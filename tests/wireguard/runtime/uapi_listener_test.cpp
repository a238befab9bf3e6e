// The UAPI socket file and listener: permissions, stale and live sockets,
// one handler per connection, the error channel when the file is deleted,
// and cleanup on close.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "wireguard/runtime/uapi_listener.h"

namespace velmora::wg {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory tree and small client helpers for talking to a UAPI socket.
// SetUp creates only the base directory; the socket directory below it is left for openUapiSocket
// to make, so tests can check its mode or that it was never made. Tests open or adopt a socket,
// hand it to a UapiListener and connect as clients, and TearDown deletes the whole tree.
class UapiSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep test processes running side by side from sharing
        // a directory.
        base = fs::temp_directory_path() / ("wgrt-uapi-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base);
        fs::create_directories(base);
        dir = (base / "wireguard").string();
    }
    void TearDown() override { fs::remove_all(base); }

    static UniqueFd connectTo(const std::string& path) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // The struct starts zeroed and the last byte is never written, so the path stays
        // terminated; a longer one would be cut.
        std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return UniqueFd();
        return fd;
    }

    // A handler that answers each connection with "hello\n".
    static UapiListener::Handler greeter() {
        // MSG_NOSIGNAL turns a write to a departed client into an error instead of a SIGPIPE that
        // would end the test process. The descriptor closes when the handler returns, and that is
        // what lets readAll finish.
        return [](UniqueFd c) { [[maybe_unused]] auto n = ::send(c.get(), "hello\n", 6, MSG_NOSIGNAL); };
    }

    // Reads until the peer closes or an error occurs, so it blocks for as long as the other side
    // keeps the connection open.
    static std::string readAll(int fd) {
        std::string out;
        char buf[256];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }

    fs::path base;
    std::string dir;
};

TEST_F(UapiSocketTest, CreatesAPrivateDirectoryAndSocket) {
    auto s = openUapiSocket("wgt0", dir);
    ASSERT_TRUE(s) << s.message();
    EXPECT_EQ(s.value().path, dir + "/wgt0.sock");
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The whole mode is compared, so missing owner rights fail here just as extra rights for
    // others do.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(s.value().path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0077, 0u) << "socket open to other users";
}

TEST_F(UapiSocketTest, RejectsNamesThatLeaveTheDirectory) {
    for (const char* name : {"", "a/b", "..", "."}) EXPECT_FALSE(openUapiSocket(name, dir)) << name;
}

TEST_F(UapiSocketTest, StaleSocketIsReplacedLiveOneRefused) {
    {
        auto first = openUapiSocket("wgt0", dir);
        ASSERT_TRUE(first);
        // The descriptor closes here, the file stays: a stale socket.
    }
    ASSERT_TRUE(fs::exists(dir + "/wgt0.sock"));
    auto second = openUapiSocket("wgt0", dir);
    ASSERT_TRUE(second) << second.message();
    // The second socket is still held open in this scope, so this attempt meets a live one under
    // the same name.
    auto third = openUapiSocket("wgt0", dir);
    ASSERT_FALSE(third);
    EXPECT_NE(third.message().find("in use"), std::string::npos) << third.message();
}

TEST_F(UapiSocketTest, ALiveSocketWithAFullBacklogIsRefusedWithoutWaiting) {
    // A device so busy that its accept queue is full: the probe must neither
    // hang on it nor take the socket for stale.
    auto live = openUapiSocket("wgt0", dir);
    ASSERT_TRUE(live);
    // Calling listen again on the socket sets its backlog to zero, so a few unaccepted connections
    // fill the queue.
    ASSERT_EQ(::listen(live.value().fd.get(), 0), 0);
    std::vector<UniqueFd> waiting;
    for (int i = 0; i < 64; ++i) {
        UniqueFd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strncpy(sa.sun_path, live.value().path.c_str(), sizeof sa.sun_path - 1);
        // The socket is non-blocking, so connect fails at once when the queue is full instead of
        // waiting. Descriptors that did connect are kept in the vector so their places stay taken.
        if (::connect(c.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) break;
        waiting.push_back(std::move(c));
    }
    ASSERT_LT(waiting.size(), 64u) << "the accept queue never filled";

    // The probe runs on its own thread so the test can time it. The outcome is recorded before the
    // queue is drained, since draining could let a stuck probe finish and hide the hang.
    auto probe = std::async(std::launch::async, [&] { return openUapiSocket("wgt0", dir); });
    const bool answered = probe.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Frees the queue, so a probe that blocks in connect comes back.
    for (size_t i = 0; i < waiting.size(); ++i) UniqueFd(::accept(live.value().fd.get(), nullptr, nullptr));
    // Closing the listening socket makes sure a probe still waiting in connect gets an answer, so
    // the get() below cannot block forever.
    live.value().fd.reset();
    auto second = probe.get();
    EXPECT_TRUE(answered) << "the probe waited on a full accept queue";
    ASSERT_FALSE(second);
    EXPECT_NE(second.message().find("in use"), std::string::npos) << second.message();
}

TEST_F(UapiSocketTest, ServesEachConnectionAndRemovesItsFileOnClose) {
    auto s = openUapiSocket("wgt0", dir);
    ASSERT_TRUE(s);
    // The path is copied first because the socket object is moved into the listener on the next
    // line.
    std::string path = s.value().path;
    auto listener = UapiListener::start(std::move(s.value()), greeter());
    ASSERT_TRUE(listener);
    for (int i = 0; i < 3; ++i) {
        UniqueFd c = connectTo(path);
        ASSERT_TRUE(c);
        EXPECT_EQ(readAll(c.get()), "hello\n");
    }
    EXPECT_FALSE(listener.value()->error());
    listener.value()->close();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(listener.value()->error());  // a pending accept fails once closed
}

TEST_F(UapiSocketTest, DeletingTheSocketFileReportsAnAcceptError) {
    auto s = openUapiSocket("wgt0", dir);
    ASSERT_TRUE(s);
    std::string path = s.value().path;
    auto listener = UapiListener::start(std::move(s.value()), greeter());
    ASSERT_TRUE(listener);
    pollfd p{listener.value()->errorFd(), POLLIN, 0};
    // The error descriptor must stay quiet for 100 ms while the file exists; otherwise the later
    // poll would prove nothing about the deletion.
    EXPECT_EQ(::poll(&p, 1, 100), 0) << "error reported too early";
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "deletion not noticed";
    EXPECT_NE(listener.value()->waitError().find("removed"), std::string::npos);

    // A socket another device put in its place survives our close.
    auto other = openUapiSocket("wgt0", dir);
    ASSERT_TRUE(other);
    listener.value()->close();
    // The new socket has the same path as the deleted one, so close() must not simply unlink by
    // name.
    EXPECT_TRUE(fs::exists(path));
}

TEST_F(UapiSocketTest, ClosingShutsDownConnectionsStillBeingServed) {
    auto s = openUapiSocket("wgt0", dir);
    ASSERT_TRUE(s);
    std::string path = s.value().path;
    // Handlers increment this while the test thread reads it, hence the atomic. It is declared
    // before the listener, so it outlives the handlers that refer to it.
    std::atomic<int> finished{0};
    auto listener = UapiListener::start(std::move(s.value()), [&](UniqueFd c) {
        char b;
        // The clients neither send nor close, so this loop ends only when the listener shuts the
        // connection down.
        while (::recv(c.get(), &b, 1, 0) > 0) {
        }
        ++finished;
    });
    ASSERT_TRUE(listener);
    UniqueFd c1 = connectTo(path), c2 = connectTo(path);
    ASSERT_TRUE(c1 && c2);
    // Leaves time for both connections to be accepted and reach their handlers before the close.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    listener.value()->close();
    // The count is read right after close() with no wait, so close() must return only once both
    // handlers have finished.
    EXPECT_EQ(finished.load(), 2);
}

TEST_F(UapiSocketTest, AdoptedDescriptorIsServed) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    std::string path = (base / "adopted.sock").string();
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(fd.get(), 4), 0);
    // release() gives up ownership, so the descriptor is not closed a second time by the local
    // UniqueFd.
    auto s = adoptUapiSocket(fd.release());
    ASSERT_TRUE(s);
    EXPECT_TRUE(s.value().path.empty());
    auto listener = UapiListener::start(std::move(s.value()), greeter());
    ASSERT_TRUE(listener);
    UniqueFd c = connectTo(path);
    ASSERT_TRUE(c);
    EXPECT_EQ(readAll(c.get()), "hello\n");
    EXPECT_FALSE(fs::exists(dir)) << "an adopted descriptor must not create the socket directory";

    // A number that refers to no open descriptor must be reported as a failure.
    EXPECT_FALSE(adoptUapiSocket(1000000));
}

}  // namespace
}  // namespace velmora::wg

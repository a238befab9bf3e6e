// The DNS-over-TLS test server inside a network namespace of its own, as
// the test bed runs it where routes matter; the client reaches it from a
// thread that joined the namespace.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "dns/dot_query.h"
#include "tests/support/dot_server_fixture.h"

namespace velmora {
namespace {

// A namespace named after this process, removed on destruction.
class ScratchNamespace {
public:
    ScratchNamespace() : name_("velmora-dns-" + std::to_string(getpid())) {}
    ~ScratchNamespace() {
        if (created_) (void)test::runCommand({"ip", "netns", "del", name_});
    }
    Status create() {
        if (Status st = test::runCommand({"ip", "netns", "add", name_}); !st) return st;
        created_ = true;
        return test::runCommand({"ip", "-n", name_, "link", "set", "lo", "up"});
    }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    bool created_ = false;
};

TEST(DotServerInNamespace, AnswersInsideItsNamespaceOnly) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    ScratchNamespace ns;
    ASSERT_TRUE(ns.create()) << "ip netns add failed";
    auto pki = test::TestPki::create();
    ASSERT_TRUE(pki) << pki.message();
    auto cert = pki.value().issue("dot", {}, {"127.0.0.1"});
    ASSERT_TRUE(cert) << cert.message();
    auto server = test::DotServer::start({cert.value(), "127.0.0.1", 0, {"ip", "netns", "exec", ns.name()}});
    ASSERT_TRUE(server) << server.message();
    ASSERT_TRUE(server.value().setZone(test::Zone().txt("api.test", {"in-namespace"})));

    std::optional<Result<std::string>> inside;
    std::thread([&] {
        int fd = open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
            inside.emplace(Error("cannot join the namespace"));
        } else {
            inside.emplace(GetTXTFromDomain("api.test", server.value().address(), pki.value().roots()));
        }
        if (fd >= 0) close(fd);
    }).join();
    ASSERT_TRUE(*inside) << inside->message();
    EXPECT_EQ(inside->value(), "in-namespace");

    // The same address from the host's namespace reaches nothing of it.
    auto outside = GetTXTFromDomain("api.test", server.value().address(), pki.value().roots());
    EXPECT_FALSE(outside);
}

}  // namespace
}  // namespace velmora

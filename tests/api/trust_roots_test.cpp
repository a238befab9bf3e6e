// HTTPS trusts exactly the roots that DNS over TLS trusts. libcurl has
// built-in defaults of its own (the system's bundle and directory); a test
// can only put a root there in a private mount namespace, so each case runs
// in a child process that mounts a certificate store of the test's over
// /etc/ssl/certs.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/requests.h"
#include "api_test_bed.h"
#include "platform/unique_fd.h"

namespace velmora::api {
namespace {

namespace fs = std::filesystem;
using test::HttpsRoute;

constexpr int kNoNamespace = 77;

std::string fileText(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class TrustRootsTest : public ApiTestBed {
protected:
    void SetUp() override {
        ApiTestBed::SetUp();
        if (HasFatalFailure()) return;
        auto other = dns_->pki.issue("other-backend", {"backend.test"}, {}, /*byOtherCa=*/true);
        ASSERT_TRUE(other) << other.message();
        auto server = test::HttpsServer::start(serverOptions(other.value()));
        ASSERT_TRUE(server) << server.message();
        otherServer_.emplace(std::move(server.value()));
        for (test::HttpsServer* s : {&*https_, &*otherServer_})
            ASSERT_TRUE(s->setRoutes({HttpsRoute("GET", "/api/x/", 200, "reached")}));

        // The system store as the child sees it: both CAs, as a bundle and
        // as a hashed directory. The private directory: the main CA only.
        system_ = dns_->pki.dir() + "/system-certs";
        mainOnly_ = dns_->pki.dir() + "/main-only";
        fs::create_directories(system_);
        fs::create_directories(mainOnly_);
        fs::copy_file(dns_->pki.caFile(), system_ + "/main.pem");
        fs::copy_file(dns_->pki.otherCaFile(), system_ + "/other.pem");
        fs::copy_file(dns_->pki.caFile(), mainOnly_ + "/main.pem");
        std::ofstream(system_ + "/ca-certificates.crt")
            << fileText(dns_->pki.caFile()) << fileText(dns_->pki.otherCaFile());
        ASSERT_EQ(std::system(("openssl rehash " + system_ + " " + mainOnly_ + " >/dev/null 2>&1").c_str()), 0);
    }

    // Whether a GET to `server` succeeds with `roots`, asked in a child
    // whose /etc/ssl/certs is the test's system store.
    std::string reachedWith(const TrustRoots& roots, const test::HttpsServer& server) {
        int fds[2];
        if (::pipe(fds) != 0) return "pipe failed";
        UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
        const std::string url = "https://backend.test:" + std::to_string(server.port()) + "/api/x/";
        ApiEnvironment e = env();
        e.roots = roots;
        pid_t pid = ::fork();
        if (pid == 0) {
            readEnd.reset();
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount(system_.c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0)
                ::_exit(kNoNamespace);
            GetResult r = makeGetRequest(url, "tok", e);
            std::string verdict = r.err ? "refused: " + r.err->message() : "reached";
            (void)!::write(writeEnd.get(), verdict.data(), verdict.size());
            ::_exit(0);
        }
        writeEnd.reset();
        std::string out;
        char buf[512];
        for (ssize_t n; (n = ::read(readEnd.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) return "no namespace";
        return out;
    }

    std::string system_, mainOnly_;
    std::optional<test::HttpsServer> otherServer_;
};

TEST_F(TrustRootsTest, NamedRootsAreTheOnlyOnesTrusted) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (a private mount namespace)";
    // The store is really the one libcurl falls back to: with no root
    // named, the other CA's server is reached.
    std::string control = reachedWith(TrustRoots{}, *otherServer_);
    if (control == "no namespace") GTEST_SKIP() << "mount namespaces are not available here";
    ASSERT_EQ(control, "reached");

    struct Case {
        const char* name;
        TrustRoots roots;
    };
    const Case cases[] = {
        {"SSL_CERT_FILE alone", TrustRoots{dns_->pki.caFile(), ""}},
        {"SSL_CERT_DIR alone", TrustRoots{"", mainOnly_}},
        {"both", TrustRoots{dns_->pki.caFile(), mainOnly_}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reachedWith(c.roots, *https_), "reached");
        EXPECT_EQ(reachedWith(c.roots, *otherServer_).rfind("refused: ", 0), 0u);
    }
    EXPECT_EQ(otherServer_->requests().size(), 1u) << "only the control request may reach the untrusted CA's server";
}

}  // namespace
}  // namespace velmora::api

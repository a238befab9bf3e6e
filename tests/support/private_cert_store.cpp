/*
 * Prepares two certificate directories from a test PKI and runs a check in a forked child that
 * sees one of them as /etc/ssl/certs. The child reports its result as text through a pipe, and its
 * exit status tells the parent whether the set-up worked. Only that text returns: other changes
 * the check makes in memory, including recorded test failures, stay in the child.
 */
#include "tests/support/private_cert_store.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/unique_fd.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

constexpr int kNoNamespace = 77;

std::string fileText(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace

// The result holds paths only. The directories belong to the PKI and vanish with it, so the PKI
// must outlive the store.
Result<PrivateCertStore> PrivateCertStore::create(const TestPki& pki) {
    const std::string store = pki.dir() + "/system-certs";
    const std::string mainOnly = pki.dir() + "/main-only";
    std::error_code ec;
    fs::create_directories(store, ec);
    fs::create_directories(mainOnly, ec);
    fs::copy_file(pki.caFile(), store + "/main.pem", fs::copy_options::overwrite_existing, ec);
    fs::copy_file(pki.otherCaFile(), store + "/other.pem", fs::copy_options::overwrite_existing, ec);
    fs::copy_file(pki.caFile(), mainOnly + "/main.pem", fs::copy_options::overwrite_existing, ec);
    if (ec) return Error("cannot make the certificate stores: " + ec.message());
    std::ofstream(store + "/ca-certificates.crt") << fileText(pki.caFile()) << fileText(pki.otherCaFile());
    // OpenSSL finds a CA in a directory by a file name hashed from its subject, so the copied
    // files need these links to be found.
    if (std::system(("openssl rehash " + store + " " + mainOnly + " >/dev/null 2>&1").c_str()) != 0)
        return Error("openssl rehash failed");
    return PrivateCertStore(store, mainOnly);
}

Result<std::string> PrivateCertStore::run(const std::function<std::string()>& check) const {
    int fds[2];
    if (::pipe(fds) != 0) return Error("pipe failed");
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    pid_t pid = ::fork();
    if (pid < 0) return Error("fork failed");
    if (pid == 0) {
        readEnd.reset();
        // Mounts are made private before the bind mount, because on a shared root the new mount
        // would propagate back to the parent's namespace and change the system's store for
        // everyone.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(store_.c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0)
            ::_exit(kNoNamespace);
        const std::string verdict = check();
        (void)!::write(writeEnd.get(), verdict.data(), verdict.size());
        ::_exit(0);
    }
    // The parent's write end must close first, or read would never see end of file. Reading comes
    // before waitpid so that a verdict larger than the pipe cannot block both sides.
    writeEnd.reset();
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(readEnd.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) return Error("no mount namespace");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Error("the check's child process failed");
    return out;
}

}  // namespace velmora::test

/*
 * Owns temporary directories and fills one with a throwaway certificate authority by running a
 * Python script. TestPki::create makes the directory and has the script initialise it; issue calls
 * the script again to add a server certificate and key. Callers receive file paths, not contents,
 * so these stay usable only while the TestPki that owns the directory lives.
 */
#include "tests/support/test_pki.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "tests/support/child_process.h"

#ifndef VELMORA_TESTBED_DIR
#error "VELMORA_TESTBED_DIR must name the source tree's testbed folder"
#endif

namespace velmora::test {

Result<TempDir> TempDir::create(const std::string& prefix) {
    std::string base = std::filesystem::temp_directory_path().string() + "/" + prefix + "-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated buffer.
    std::vector<char> buf(base.begin(), base.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return Error("mkdtemp " + base + ": " + std::strerror(errno));
    return TempDir(std::string(buf.data()));
}

// The source is left with an empty path, which the destructor skips. Otherwise the moved-from
// object would delete the directory its new owner uses.
TempDir::TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& o) noexcept {
    // Without this check, self-assignment would remove the very directory it keeps.
    if (this != &o) {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
        path_ = std::exchange(o.path_, {});
    }
    return *this;
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string testbedPath(const std::string& relative) { return std::string(VELMORA_TESTBED_DIR) + "/" + relative; }

Result<TestPki> TestPki::create() {
    auto dir = TempDir::create("velmora-pki");
    if (!dir) return dir.error();
    if (Status st = runCommand({"python3", testbedPath("pki/make_ca.py"), dir.value().path(), "init"}); !st)
        return st.error().wrap("making the test CA: ");
    return TestPki(std::move(dir.value()));
}

std::string TestPki::caFile() const { return dir() + "/ca.pem"; }
std::string TestPki::otherCaFile() const { return dir() + "/other-ca.pem"; }

Result<ServerCert> TestPki::issue(const std::string& name, const std::vector<std::string>& dnsNames,
                                  const std::vector<std::string>& ips, bool byOtherCa) const {
    std::vector<std::string> argv{"python3", testbedPath("pki/make_ca.py"), dir(), "server", name,
                                  "--ca", byOtherCa ? "other" : "ca"};
    for (const auto& d : dnsNames) argv.insert(argv.end(), {"--dns", d});
    for (const auto& ip : ips) argv.insert(argv.end(), {"--ip", ip});
    if (Status st = runCommand(argv); !st) return st.error().wrap("issuing the certificate " + name + ": ");
    return ServerCert{dir() + "/" + name + ".pem", dir() + "/" + name + ".key"};
}

}  // namespace velmora::test

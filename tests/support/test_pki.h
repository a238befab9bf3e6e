// A throwaway certificate authority in a temporary directory, made with
// testbed/pki/make_ca.py: a main CA, an "other" CA for negative tests, and
// server certificates for chosen DNS names and IP addresses.
#pragma once

#include <string>
#include <vector>

#include "dns/trust_roots.h"
#include "platform/result.h"

namespace velmora::test {

// A temporary directory removed with its contents on destruction.
class TempDir {
public:
    static Result<TempDir> create(const std::string& prefix = "velmora-test");
    TempDir(TempDir&& o) noexcept;
    TempDir& operator=(TempDir&& o) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::string& path() const { return path_; }

private:
    explicit TempDir(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

struct ServerCert {
    std::string certFile;  // leaf certificate (PEM)
    std::string keyFile;   // its private key (PEM, unencrypted)
};

class TestPki {
public:
    // Makes both CAs in a new temporary directory.
    static Result<TestPki> create();

    const std::string& dir() const { return dir_.path(); }
    std::string caFile() const;       // the main CA's certificate
    std::string otherCaFile() const;  // a CA nobody trusts
    // Trust in the main CA only.
    TrustRoots roots() const { return TrustRoots{caFile(), ""}; }

    // A server certificate named `name` (a file stem) with these SANs,
    // signed by the main CA, or by the other CA when `byOtherCa`.
    Result<ServerCert> issue(const std::string& name, const std::vector<std::string>& dnsNames,
                             const std::vector<std::string>& ips, bool byOtherCa = false) const;

private:
    explicit TestPki(TempDir dir) : dir_(std::move(dir)) {}
    TempDir dir_;
};

// The path of a file under the source tree's testbed/ folder.
std::string testbedPath(const std::string& relative);

}  // namespace velmora::test

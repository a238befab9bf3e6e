// Where libcurl and OpenSSL look for roots by default (/etc/ssl/certs) can
// only be changed by a test in a private mount namespace: a store of the
// test's own, holding both CAs of a TestPki, mounted there in a child
// process that runs one check and reports its verdict.
#pragma once

#include <functional>
#include <string>

#include "platform/result.h"
#include "tests/support/test_pki.h"

namespace velmora::test {

class PrivateCertStore {
public:
    // The store (both CAs, as a bundle and as a hashed directory) and a
    // directory with the main CA alone, made in the PKI's directory.
    static Result<PrivateCertStore> create(const TestPki& pki);

    // A hashed directory that trusts the main CA only.
    const std::string& mainOnlyDir() const { return mainOnly_; }

    // Runs `check` in a child process whose /etc/ssl/certs is the store and
    // gives what it returned; the error "no mount namespace" when the child
    // could not set one up (no root, or a sandbox without namespaces).
    Result<std::string> run(const std::function<std::string()>& check) const;

private:
    PrivateCertStore(std::string store, std::string mainOnly)
        : store_(std::move(store)), mainOnly_(std::move(mainOnly)) {}
    std::string store_;
    std::string mainOnly_;
};

}  // namespace velmora::test

// The real peers of the API client's integration tests: a throwaway CA, the
// DNS-over-TLS server on 127.0.0.1 and the HTTPS server, and an
// ApiEnvironment that points at them.
//
// Default records: TXT of primary.test gives "backend.test:<https port>";
// backend.test and fallback.test have A 127.0.0.1. The HTTPS certificate is
// valid for backend.test, fallback.test and v6only.test.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/api_environment.h"
#include "tests/support/dot_server_fixture.h"
#include "tests/support/https_server_fixture.h"

namespace velmora::api {

class ApiTestBed : public ::testing::Test {
protected:
    void SetUp() override {
        auto dns = test::DotTestBed::start();
        ASSERT_TRUE(dns) << dns.message();
        dns_.emplace(std::move(dns.value()));
        auto cert = dns_->pki.issue("backend", {"backend.test", "fallback.test", "v6only.test"}, {});
        ASSERT_TRUE(cert) << cert.message();
        cert_ = cert.value();
        auto https = test::HttpsServer::start(serverOptions(cert_));
        ASSERT_TRUE(https) << https.message();
        https_.emplace(std::move(https.value()));
        setZone(defaultZone());
    }

    static test::HttpsServer::Options serverOptions(const test::ServerCert& cert, const std::string& ip = "127.0.0.1") {
        test::HttpsServer::Options o;
        o.cert = cert;
        o.bindIp = ip;
        return o;
    }

    std::string port() const { return std::to_string(https_->port()); }
    std::string baseUrl() const { return "https://backend.test:" + port(); }

    test::Zone defaultZone() const {
        return test::Zone()
            .txt("primary.test", {"backend.test:" + port()})
            .a("backend.test", "127.0.0.1")
            .a("fallback.test", "127.0.0.1");
    }
    void setZone(const test::Zone& zone) { ASSERT_TRUE(dns_->server.setZone(zone)); }
    void setRoutes(const std::vector<test::HttpsRoute>& routes) { ASSERT_TRUE(https_->setRoutes(routes)); }

    ApiEnvironment env() const {
        ApiEnvironment e;
        e.primaryApiHost = "primary.test";
        e.fallbackBackendHost = "fallback.test:" + port();
        e.txtResolver = dns_->server.address();
        e.dnsServers = {dns_->server.address()};
        e.roots = dns_->roots();
        e.clientKey = "velmora-cli-key01";
        e.identity = IdentitySources::system();
        return e;
    }

    std::optional<test::DotTestBed> dns_;
    test::ServerCert cert_;
    std::optional<test::HttpsServer> https_;
};

}  // namespace velmora::api

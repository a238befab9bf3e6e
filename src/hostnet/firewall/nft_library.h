// libnftables, loaded for the span of one change. The tunnel process
// changes its table twice in a run of hours (at the start and at the
// stop), so it maps the library and its dependencies (libnftnl, libmnl,
// jansson, gmp, xtables) only meanwhile; and a machine without nftables
// runs every other mode.
#pragma once

#include <memory>
#include <string>

#include "platform/result.h"

namespace velmora::hostnet {

class NftSession {
public:
    // Loads the library and makes a context whose output and errors are
    // kept as text. The error names the library and the loader's reason.
    static Result<NftSession> open();
    ~NftSession();
    NftSession(NftSession&& other) noexcept;
    NftSession& operator=(NftSession&&) = delete;
    NftSession(const NftSession&) = delete;

    // Runs `commands` (one transaction) and gives their output, or the
    // error text nftables wrote.
    Result<std::string> run(const std::string& commands);

private:
    struct Api;
    NftSession(void* library, std::unique_ptr<Api> api, void* context);
    void* library_ = nullptr;
    std::unique_ptr<Api> api_;
    void* context_ = nullptr;  // the nft_ctx
};

}  // namespace velmora::hostnet

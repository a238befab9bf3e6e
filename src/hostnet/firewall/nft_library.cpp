/*
 * Runs nft command text through libnftables, which is mapped at run time rather than linked.
 * open() maps the library, resolves its functions into the Api table and makes a context with
 * buffered output; run() reads its result or error text back from those buffers. The table's
 * pointers lead into the mapped library, so they hold good only while library_ stays open.
 */
#include "hostnet/firewall/nft_library.h"

#include <dlfcn.h>
#include <malloc.h>
#include <nftables/libnftables.h>

#include <utility>

namespace velmora::hostnet {
namespace {

constexpr const char* kLibrary = "libnftables.so.1";

}  // namespace

// One list drives both the pointer table and the lookup in open(), so a function added here is
// declared and resolved together.
#define VELMORA_NFT_FUNCTIONS(X)                                                                       \
    X(nft_ctx_new) X(nft_ctx_free) X(nft_ctx_buffer_output) X(nft_ctx_buffer_error)                  \
    X(nft_ctx_get_output_buffer) X(nft_ctx_get_error_buffer) X(nft_run_cmd_from_buffer)

struct NftSession::Api {
// decltype takes each type from the library's header without making a link-time reference to the
// function.
#define VELMORA_NFT_POINTER(name) decltype(&::name) name = nullptr;
    VELMORA_NFT_FUNCTIONS(VELMORA_NFT_POINTER)
#undef VELMORA_NFT_POINTER
};

NftSession::NftSession(void* library, std::unique_ptr<Api> api, void* context)
    : library_(library), api_(std::move(api)), context_(context) {}

Result<NftSession> NftSession::open() {
    void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = ::dlerror();
        return Error(std::string("cannot load ") + kLibrary + ": " + (why ? why : "unknown reason"));
    }
    auto api = std::make_unique<Api>();
    std::string missing;
// Missing names are gathered instead of stopping at the first, so two absent functions read
// "libnftables.so.1 lacks nft_ctx_new, nft_run_cmd_from_buffer".
#define VELMORA_NFT_RESOLVE(name)                                                  \
    api->name = reinterpret_cast<decltype(api->name)>(::dlsym(library, #name));   \
    if (api->name == nullptr) missing += (missing.empty() ? "" : ", ") + std::string(#name);
    VELMORA_NFT_FUNCTIONS(VELMORA_NFT_RESOLVE)
#undef VELMORA_NFT_RESOLVE
    if (!missing.empty()) {
        ::dlclose(library);
        return Error(std::string(kLibrary) + " lacks " + missing);
    }
    nft_ctx* context = api->nft_ctx_new(NFT_CTX_DEFAULT);
    if (context == nullptr) {
        ::dlclose(library);
        return Error("libnftables could not make a context");
    }
    api->nft_ctx_buffer_output(context);
    api->nft_ctx_buffer_error(context);
    return NftSession(library, std::move(api), context);
}

// Nulls the source's handles, so its destructor does nothing and the library is closed once.
NftSession::NftSession(NftSession&& other) noexcept
    : library_(std::exchange(other.library_, nullptr)),
      api_(std::move(other.api_)),
      context_(std::exchange(other.context_, nullptr)) {}

NftSession::~NftSession() {
    // The context goes first, as nft_ctx_free is code inside the library unmapped next.
    if (context_ != nullptr) api_->nft_ctx_free(static_cast<nft_ctx*>(context_));
    if (library_ != nullptr) {
        ::dlclose(library_);
        // The library's parser and cache leave a megabyte or so of freed
        // heap behind; give it back, as the process runs on for hours.
        ::malloc_trim(0);
    }
}

Result<std::string> NftSession::run(const std::string& commands) {
    auto* context = static_cast<nft_ctx*>(context_);
    const int rc = api_->nft_run_cmd_from_buffer(context, commands.c_str());
    if (rc != 0) {
        // Trailing line ends are trimmed before the cut at the first line; text that is empty
        // after that gets the fixed message below.
        std::string why = api_->nft_ctx_get_error_buffer(context);
        while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
        // The first line says what the kernel refused; the rest quotes the
        // command back.
        if (const size_t eol = why.find('\n'); eol != std::string::npos) why.resize(eol);
        return Error(why.empty() ? "nftables refused the change" : why);
    }
    // Copied, because the buffer belongs to the context.
    return std::string(api_->nft_ctx_get_output_buffer(context));
}

}  // namespace velmora::hostnet

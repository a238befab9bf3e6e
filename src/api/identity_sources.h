// Where this computer's host identifier comes from, in priority order.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmora::api {

// The files read for the host identifier. Only tests point them elsewhere
// (by building their own struct); the program always uses system().
struct IdentitySources {
    std::string productUuid;  // DMI product UUID
    std::string machineId;    // systemd machine id
    std::string bootId;       // kernel boot id

    static IdentitySources system();
};

// What one source gave when it was read.
struct IdentitySource {
    enum class State {
        Missing,     // the file does not exist
        Unreadable,  // it exists but could not be read (e.g. no rights); see `error`
        NoValue,     // read, but it yields no identifier (empty, wrong length)
        Found,       // `value` holds the identifier it yields
    };
    std::string name;  // "product_uuid", "machine-id", "boot_id"
    std::string path;
    State state = State::Missing;
    std::optional<std::string> value;
    std::string error;

    bool readable() const { return state == State::NoValue || state == State::Found; }
};

// Every source in priority order, each read anew. The host identifier is
// the value of the first one in state Found (empty text when none is).
std::vector<IdentitySource> readIdentitySources(const IdentitySources& sources = IdentitySources::system());

// The host identifier: the first source that yields one, else empty text.
std::string currentHostId(const IdentitySources& sources = IdentitySources::system());

}  // namespace velmora::api

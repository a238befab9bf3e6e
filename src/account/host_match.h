// Whether a registered device string names this computer, decided only as
// far as this run can know it.
//
// The host identifier depends on what the running user can read (the DMI
// product UUID is readable by root only), so one computer can show
// different identifiers to different users. A mismatch is therefore
// certain only when no identity source of higher priority than the one in
// use was unreadable; otherwise the answer is an error naming the cause,
// and nothing must be deleted on its account.
#pragma once

#include <string>
#include <vector>

#include "platform/result.h"

namespace velmora {

// One identity source as this run saw it, in priority order.
struct IdentityReading {
    enum class State {
        Value,       // readable; `value` is the identifier it gives
        Absent,      // missing, empty or not in the expected form: passed over
        Unreadable,  // exists but could not be read (for instance no rights)
    };
    std::string source;  // the file, for messages
    State state = State::Absent;
    std::string value;
    std::string error;  // why it could not be read
};

// True when the registered identifier equals the one any readable source
// gives (or the empty identifier when no source gives one); false when the
// mismatch is certain; an error when the string is malformed or a source
// of higher priority could not be read.
Result<bool> isSameHost(const std::string& regdev, const std::vector<IdentityReading>& sources);

}  // namespace velmora

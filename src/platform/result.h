// Errors as values: the control-path result type used at every module edge.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace velmora {

// A failure with a message a user can act on. An `Error` always carries a
// message; "no error" is expressed by the absence of one (see `Status`).
class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    const std::string& message() const { return message_; }

    // A failure whose message has already reached the user (a device
    // logger line, or a step whose own output is all there is to say): it
    // still ends the run with status 1, but nobody prints it again.
    static Error alreadyReported(std::string message) {
        Error e(std::move(message));
        e.reported_ = true;
        return e;
    }
    bool reported() const { return reported_; }

    // "prefix: cause", the way callers wrap a lower-level failure.
    Error wrap(const std::string& prefix) const { return Error(prefix + message_); }

private:
    std::string message_;
    bool reported_ = false;
};

// An operation that gives only success or an error.
class Status {
public:
    Status() = default;
    Status(Error e) : error_(std::move(e)) {}  // NOLINT: implicit by design
    static Status ok() { return {}; }
    bool isOk() const { return !error_; }
    explicit operator bool() const { return isOk(); }
    const Error& error() const { return *error_; }
    const std::string& message() const { return error_->message(); }

private:
    std::optional<Error> error_;
};

// A value or an error, never both.
template <class T>
class Result {
public:
    Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
    Result(Error e) : v_(std::move(e)) {}      // NOLINT: implicit by design
    bool isOk() const { return v_.index() == 0; }
    explicit operator bool() const { return isOk(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T valueOr(T fallback) const { return isOk() ? std::get<0>(v_) : std::move(fallback); }
    const Error& error() const { return std::get<1>(v_); }
    const std::string& message() const { return std::get<1>(v_).message(); }
    Status status() const { return isOk() ? Status() : Status(error()); }

private:
    std::variant<T, Error> v_;
};

}  // namespace velmora

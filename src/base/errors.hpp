// The client's failure vocabulary: coded failures and the messages the user sees for them.
#pragma once

#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrune {

// A failure with a symbolic code and the HTTP status that caused it (0 when none).
// Its message text is the code, so a handler can read the code of any runtime error alike.
class ClientError : public std::runtime_error {
public:
    explicit ClientError(const std::string& code, int status = 0)
        : std::runtime_error(code), code_(code), status_(status) {}
    const std::string& code() const noexcept { return code_; }
    int status() const noexcept { return status_; }

private:
    std::string code_;
    int status_;
};

// The three failure kinds that carry no code. They are not runtime errors, so their
// message text is never mistaken for a code.
class KindFailure : public std::exception {
public:
    explicit KindFailure(std::string what) : what_(std::move(what)) {}
    const char* what() const noexcept override { return what_.c_str(); }

private:
    std::string what_;
};
// Operating system, file, pipe, socket or child process.
class IoError : public KindFailure {
    using KindFailure::KindFailure;
};
// Malformed data, such as text that is not JSON.
class ValueError : public KindFailure {
    using KindFailure::KindFailure;
};
// A required JSON member is missing.
class KeyError : public KindFailure {
    using KindFailure::KindFailure;
};

// Raise a plain runtime error whose message text is the code.
[[noreturn]] inline void fail(const std::string& code) { throw std::runtime_error(code); }

// The code a failure carries: a ClientError's code, or the text of any other runtime error.
// The kinds without a code, and system errors (whose text is the system's), have none.
std::optional<std::string> error_code(const std::exception& error);

// Code to user-facing message; read by any thread.
extern const std::map<std::string, std::string, std::less<>> MESSAGES;

// The message for a code, or the caller's fallback for a code without an entry.
std::string message_for(std::string_view code, std::string_view fallback);

// The general fallback text on every platform.
const std::string& general_fallback();

}  // namespace kestrune

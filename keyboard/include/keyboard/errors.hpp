// Error kinds raised by the keyboard library. Each carries the library's exact
// message in what(); kind() names the kind for reports ("ValueError: ...").
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace keyboard {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    virtual const char* kind() const noexcept = 0;
};

// A value of the right type but the wrong content: an unmapped key name, an
// empty name, a remover run after its table was emptied.
class ValueError : public Error {
public:
    explicit ValueError(const std::string& message, std::string cause = {})
        : Error(message), cause_(std::move(cause)) {}
    const char* kind() const noexcept override { return "ValueError"; }
    // A second value some errors carry: the backend error behind an unmapped
    // key, for instance. Empty when there is none.
    const std::string& cause() const noexcept { return cause_; }

private:
    std::string cause_;
};

// A handle that a remover registry does not hold, or a remover run twice.
class KeyError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "KeyError"; }
};

// The library cannot be used here: a backend that is not part of this build,
// or a backend that cannot start (no right to listen).
class ImportError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "ImportError"; }
};

// An operating-system level failure, and an unsupported platform.
class OSError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "OSError"; }
};

// A check of the system's state that failed: on Linux, no keyboard device to
// read and no virtual keyboard to send keys through.
class AssertionError : public Error {
public:
    explicit AssertionError(const std::string& message = "") : Error(message) {}
    const char* kind() const noexcept override { return "AssertionError"; }
};

// A program the library runs (dumpkeys, on Linux) that ended with a non-zero
// exit status or was ended by a signal.
class CalledProcessError : public Error {
public:
    CalledProcessError(std::vector<std::string> command, int status);
    const char* kind() const noexcept override { return "CalledProcessError"; }
    const std::vector<std::string>& command() const noexcept { return command_; }
    // The exit status, or minus the signal that ended the program.
    int status() const noexcept { return status_; }

private:
    std::vector<std::string> command_;
    int status_;
};

class NotImplementedError : public Error {
public:
    using Error::Error;
    const char* kind() const noexcept override { return "NotImplementedError"; }
};

// Printed form of a text as the library's messages quote it: between single
// quotes, with backslashes, quotes and control characters escaped.
std::string quoted(const std::string& text);
// A command as the library's messages print it: "['dumpkeys', '--keys-only']".
std::string command_text(const std::vector<std::string>& command);

}  // namespace keyboard

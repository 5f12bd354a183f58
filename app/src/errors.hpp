// Errors of the camera rotation tool and how any error is reported: its kind
// and its message on one line, "KeyError: 'hot_key_stop'".
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace camera {

class Error : public std::runtime_error {
public:
    Error(std::string kind, const std::string& message) : std::runtime_error(message), kind_(std::move(kind)) {}
    const std::string& kind() const noexcept { return kind_; }

private:
    std::string kind_;
};

// "KeyError: 'name'", "ValueError: ...", for every error the tool meets: its
// own, the keyboard library's and the JSON reader's.
std::string describe(const std::exception& error);

// A text between single quotes, as messages show names.
std::string quote(const std::string& text);

}  // namespace camera

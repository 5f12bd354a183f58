// Printed forms used in the library's error messages.
#include "keyboard/errors.hpp"

namespace keyboard {

std::string quoted(const std::string& text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\'': out += "\\'"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    out += "\\x";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 0x0F];
                } else {
                    out += c;  // printable ASCII and UTF-8 bytes of other characters
                }
        }
    }
    out += '\'';
    return out;
}

std::string command_text(const std::vector<std::string>& command) {
    std::string text = "[";
    for (std::size_t i = 0; i < command.size(); ++i) {
        if (i) text += ", ";
        text += quoted(command[i]);
    }
    return text + "]";
}

namespace {
std::string process_error_message(const std::vector<std::string>& command, int status) {
    if (status < 0)
        return "Command '" + command_text(command) + "' died with signal " + std::to_string(-status) + ".";
    return "Command '" + command_text(command) + "' returned non-zero exit status " + std::to_string(status) + ".";
}
}  // namespace

CalledProcessError::CalledProcessError(std::vector<std::string> command, int status)
    : Error(process_error_message(command, status)), command_(std::move(command)), status_(status) {}

}  // namespace keyboard

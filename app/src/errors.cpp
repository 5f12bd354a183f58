#include "errors.hpp"

#include <nlohmann/json.hpp>

#include "keyboard/errors.hpp"

namespace camera {

std::string describe(const std::exception& error) {
    std::string kind = "Error";
    if (auto* own = dynamic_cast<const Error*>(&error)) {
        kind = own->kind();
    } else if (auto* library = dynamic_cast<const keyboard::Error*>(&error)) {
        kind = library->kind();
    } else if (dynamic_cast<const nlohmann::json::type_error*>(&error)) {
        kind = "TypeError";
    } else if (auto* range = dynamic_cast<const nlohmann::json::out_of_range*>(&error)) {
        // A missing key or index is a lookup error; a number the reader
        // cannot hold is the reader's error, like any other it reports.
        kind = range->id == 403 ? "KeyError" : range->id == 401 || range->id == 402 ? "IndexError" : "ValueError";
    } else if (dynamic_cast<const nlohmann::json::exception*>(&error)) {
        kind = "ValueError";  // parse errors and the like
    } else if (dynamic_cast<const std::bad_alloc*>(&error)) {
        kind = "MemoryError";
    }
    return kind + ": " + error.what();
}

std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out + "'";
}

}  // namespace camera

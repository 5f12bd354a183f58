#include "json_reader.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <limits>
#include <vector>

namespace camera {

namespace {

using Json = nlohmann::json;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_integer_literal(std::string_view token) {
    return token.find_first_of(".eE") == std::string_view::npos;
}

// The end of the number that starts at `at`, by the JSON grammar as far as it
// goes; the parser judges the rest.
std::size_t number_end(std::string_view text, std::size_t at) {
    std::size_t i = at;
    if (i < text.size() && text[i] == '-') ++i;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) ++i;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        while (i < text.size() && is_digit(text[i])) ++i;
    }
    return i;
}

// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view t) {
    std::size_t i = 0;
    auto digits = [&] {
        const std::size_t from = i;
        while (i < t.size() && is_digit(t[i])) ++i;
        return i > from;
    };
    if (i < t.size() && t[i] == '-') ++i;
    if (i < t.size() && t[i] == '0') {
        ++i;
    } else if (!digits()) {
        return false;
    }
    if (i < t.size() && t[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == t.size();
}

bool overflows_double(std::string_view token) {
    if (!is_json_number(token)) return false;  // left for the parser to refuse
    const std::string copy(token);
    return std::isinf(std::strtod(copy.c_str(), nullptr));
}

// The text with every number that overflows a double replaced by `marker`, a
// number that occurs nowhere in the text (so none of the text's own numbers
// is taken for it); the numbers replaced, in order.
std::string mark_overflows(std::string_view text, const std::string& marker, std::deque<std::string>& replaced) {
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (in_string) {
            out += c;
            if (c == '\\' && i + 1 < text.size()) {
                out += text[i + 1];
                i += 2;
                continue;
            }
            if (c == '"') in_string = false;
            ++i;
        } else if (c == '"') {
            in_string = true;
            out += c;
            ++i;
        } else if (c == '-' || is_digit(c)) {
            const std::size_t end = std::max(number_end(text, i), i + 1);
            const std::string_view token = text.substr(i, end - i);
            // A number glued to what comes before it is not JSON however it
            // is read; in its place the marker could join that into a number.
            const bool glued = !out.empty() && (std::isalnum(static_cast<unsigned char>(out.back())) ||
                                                out.back() == '.' || out.back() == '+' || out.back() == '-');
            if (!glued && overflows_double(token)) {
                replaced.emplace_back(token);
                out += marker;
            } else {
                out += token;
            }
            i = end;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

std::string pointer_segment(const std::string& key) {
    std::string out = "/";
    for (char c : key) {
        if (c == '~') {
            out += "~0";
        } else if (c == '/') {
            out += "~1";
        } else {
            out += c;
        }
    }
    return out;
}

// Builds the value as the standard reader does, but takes the marker for the
// number it replaced and keeps the digits of long integers with their place.
class Reader {
public:
    Reader(Json& value, std::string marker, std::deque<std::string> replaced, JsonText& result)
        : dom_(value), marker_(std::move(marker)), replaced_(std::move(replaced)), result_(result) {}

    bool null() { return scalar(dom_.null()); }
    bool boolean(bool b) { return scalar(dom_.boolean(b)); }
    bool number_integer(Json::number_integer_t n) { return scalar(dom_.number_integer(n)); }
    bool number_unsigned(Json::number_unsigned_t n) { return scalar(dom_.number_unsigned(n)); }
    bool number_float(Json::number_float_t x, const Json::string_t& token) {
        std::string written = token;
        if (token == marker_ && !replaced_.empty()) {
            written = replaced_.front();
            replaced_.pop_front();
            x = written.starts_with('-') ? -std::numeric_limits<double>::infinity()
                                         : std::numeric_limits<double>::infinity();
        }
        if (is_integer_literal(written)) result_.long_integers[pointer()] = written;
        return scalar(dom_.number_float(x, token));
    }
    bool string(Json::string_t& s) { return scalar(dom_.string(s)); }
    bool binary(Json::binary_t& b) { return scalar(dom_.binary(b)); }
    bool start_object(std::size_t n) {
        frames_.push_back({false, 0, {}});
        return dom_.start_object(n);
    }
    bool key(Json::string_t& k) {
        frames_.back().key = k;
        return dom_.key(k);
    }
    bool end_object() {
        frames_.pop_back();
        return scalar(dom_.end_object());
    }
    bool start_array(std::size_t n) {
        frames_.push_back({true, 0, {}});
        return dom_.start_array(n);
    }
    bool end_array() {
        frames_.pop_back();
        return scalar(dom_.end_array());
    }
    bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e) {
        return dom_.parse_error(position, token, e);
    }

private:
    struct Frame {
        bool array;
        std::size_t index;
        std::string key;
    };

    // After a whole value: the next one in an array has the next index.
    bool scalar(bool go_on) {
        if (!frames_.empty() && frames_.back().array) ++frames_.back().index;
        return go_on;
    }
    std::string pointer() const {
        std::string out;
        for (const Frame& f : frames_) {
            if (f.array) {
                out += '/';
                out += std::to_string(f.index);
            } else {
                out += pointer_segment(f.key);
            }
        }
        return out;
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    std::string marker_;
    std::deque<std::string> replaced_;
    JsonText& result_;
    std::vector<Frame> frames_;
};

}  // namespace

JsonText read_json_text(std::string_view text) {
    // A zero with an exponent of zeros: a valid number, and longer than any
    // such run in the text.
    std::string marker = "0e+0";
    while (text.find(marker) != std::string_view::npos) marker += '0';
    marker += '1';

    std::deque<std::string> replaced;
    const std::string marked = mark_overflows(text, marker, replaced);
    JsonText result;
    Reader reader(result.value, marker, std::move(replaced), result);
    Json::sax_parse(marked, &reader);
    return result;
}

}  // namespace camera

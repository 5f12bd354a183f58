#include "json_reader.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <type_traits>
#include <utility>

#include "errors.hpp"

namespace camera {

namespace {

using Json = nlohmann::json;

// A number beyond double range that is read on: which number of the text it
// is (counted over every number, from 0), and how it was written.
using Overflows = std::map<std::size_t, std::string>;

bool is_integer_literal(std::string_view token) { return token.find_first_of(".eE") == std::string_view::npos; }

std::string pointer_of(const JsonPath& path) {
    std::string out;
    for (const std::string& segment : path) {
        out += '/';
        for (char c : segment) {
            if (c == '~') {
                out += "~0";
            } else if (c == '/') {
                out += "~1";
            } else {
                out += c;
            }
        }
    }
    return out;
}

// The same number of characters as `token`, a number the library reads
// without overflow: the digits before the exponent become 0.00..., or, when
// they are too few for that, the exponent turns negative.
std::string finite_in_place_of(std::string token) {
    const std::size_t from = token.starts_with('-') ? 1 : 0;
    const std::size_t exponent = token.find_first_of("eE");
    const std::size_t mantissa_end = exponent == std::string::npos ? token.size() : exponent;
    const std::size_t length = mantissa_end - from;
    if (length >= 3) {
        token.replace(from, length, "0." + std::string(length - 2, '0'));
    } else if (exponent != std::string::npos && exponent + 1 < token.size()) {
        char& sign = token[exponent + 1];
        if (sign == '+' || sign == '-') {
            sign = '-';
        } else {
            // Two mantissa digits overflow only with three exponent digits or more.
            token.insert(exponent + 1, "-");
            token.pop_back();
        }
    }
    return token;
}

// The text as the library shows a token of it: control characters as <U+XXXX>.
std::string shown_as_token(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x1F) {
            out += "<U+00";
            out += hex[u >> 4];
            out += hex[u & 0xF];
            out += '>';
        } else {
            out += c;
        }
    }
    return out;
}

// The length in the text of a token as the library shows it.
std::size_t token_length(std::string_view shown) {
    std::size_t length = shown.size();
    for (std::size_t at = shown.find("<U+"); at != std::string_view::npos; at = shown.find("<U+", at + 8))
        if (at + 8 <= shown.size() && shown[at + 7] == '>') length -= 7;
    return length;
}

// Builds the value from the library's reading, as the library's own builder
// does (a member given twice keeps its last value), with the rules on top.
class Builder {
public:
    Builder(const ReaderRules& rules, const Overflows& overflows, std::string_view text, std::string_view readable,
            JsonText& result)
        : rules_(rules), overflows_(overflows), text_(text), readable_(readable), result_(result) {}

    // Where the reading stopped at a number beyond double range that is read
    // on: its place in the text, its length and its count.
    struct Stop {
        std::size_t end;
        std::string token;
        std::size_t number;
    };
    const std::optional<Stop>& stop() const { return stop_; }

    bool null() { return value(nullptr); }
    bool boolean(bool b) { return value(b); }
    bool number_integer(Json::number_integer_t n) {
        ++numbers_;
        return value(n);
    }
    bool number_unsigned(Json::number_unsigned_t n) {
        ++numbers_;
        return value(n);
    }
    bool number_float(Json::number_float_t x, const Json::string_t& token) {
        const std::string* written = &token;
        if (auto overflow = overflows_.find(numbers_); overflow != overflows_.end()) {
            written = &overflow->second;
            x = written->starts_with('-') ? -std::numeric_limits<double>::infinity()
                                          : std::numeric_limits<double>::infinity();
        }
        ++numbers_;
        if (is_integer_literal(*written)) result_.long_integers[pointer_of(path_)] = *written;
        return value(x);
    }
    bool string(Json::string_t& s) { return value(std::move(s)); }
    bool binary(Json::binary_t& b) { return value(std::move(b)); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool key(Json::string_t& k) {
        path_.back() = k;
        member_ = &(*stack_.back())[k];
        // The member's earlier value, if any, is replaced: so are its digits.
        const std::string at = pointer_of(path_);
        auto& digits = result_.long_integers;
        for (auto it = digits.lower_bound(at); it != digits.end() && it->first.starts_with(at);) {
            const bool inside = it->first.size() == at.size() || it->first[at.size()] == '/';
            it = inside ? digits.erase(it) : std::next(it);
        }
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() { return close(); }

    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
        if (error.id == 406 && overflows_.size() < rules_.max_overflows && !rules_.overflow_stops(path_)) {
            stop_ = Stop{position, token, numbers_};
            return false;
        }
        // The last token read may run over a number written over for the
        // reading: the message shows it as the text has it.
        if constexpr (std::is_same_v<Exception, Json::parse_error>) {
            const std::size_t length = token_length(token);
            if (!overflows_.empty() && length <= position && position <= readable_.size() &&
                shown_as_token(readable_.substr(position - length, length)) == token) {
                const std::string written = shown_as_token(text_.substr(position - length, length));
                const std::string message = error.what();
                const std::string last_read = "last read: '" + token + "'";
                const std::size_t at = message.find(last_read);
                const std::size_t reason = message.find(": ");  // after the place
                if (written != token && at != std::string::npos && reason < at) {
                    const std::string_view before = readable_.substr(0, position);
                    const std::size_t line_start = before.rfind('\n');
                    nlohmann::detail::position_t place;
                    place.chars_read_total = position;
                    place.lines_read = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
                    place.chars_read_current_line =
                        line_start == std::string_view::npos ? position : position - line_start - 1;
                    const std::string shown = message.substr(0, at) + "last read: '" + written + "'" +
                                              message.substr(at + last_read.size());
                    auto fixed = Json::parse_error::create(error.id, place, shown.substr(reason + 2), nullptr);
                    // Thrown only when it says what the library said, but of the text as given.
                    if (fixed.what() == shown) throw fixed;
                }
            }
        }
        throw error;
    }

private:
    // The place the next value goes to, for an array the next index.
    Json* place(Json&& v) {
        if (stack_.empty()) {
            result_.value = std::move(v);
            return &result_.value;
        }
        Json& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        *member_ = std::move(v);
        return member_;
    }
    bool value(Json&& v) {
        place(std::move(v));
        next_index();
        return true;
    }
    bool open(Json&& container) {
        if (rules_.depth_limited(path_) && stack_.size() + 1 > rules_.max_depth) {
            throw Error("ValueError", "arrays and objects nested deeper than " + std::to_string(rules_.max_depth) +
                                          " levels in " + quote(path_.empty() ? std::string() : path_.front()));
        }
        const bool array = container.is_array();
        stack_.push_back(place(std::move(container)));
        path_.emplace_back(array ? "0" : "");
        return true;
    }
    bool close() {
        stack_.pop_back();
        path_.pop_back();
        next_index();
        return true;
    }
    void next_index() {
        if (!stack_.empty() && stack_.back()->is_array()) path_.back() = std::to_string(stack_.back()->size());
    }

    const ReaderRules& rules_;
    const Overflows& overflows_;
    std::string_view text_;
    std::string_view readable_;
    JsonText& result_;
    std::vector<Json*> stack_;
    Json* member_ = nullptr;
    JsonPath path_;
    std::size_t numbers_ = 0;
    std::optional<Stop> stop_;
};

}  // namespace

JsonText read_json_text(std::string_view text, const ReaderRules& rules) {
    // The library cannot read on past a number it stops at. Each such number
    // that is to be read on is written over with a finite one of the same
    // length, so that every later error names the place in the text as
    // given, and the text is read again from its start.
    std::string readable(text);
    Overflows overflows;
    for (;;) {
        JsonText result;
        Builder builder(rules, overflows, text, readable, result);
        Json::sax_parse(readable, &builder);
        const auto& stop = builder.stop();
        if (!stop) return result;
        const std::size_t start = stop->end - stop->token.size();
        overflows.emplace(stop->number, stop->token);
        readable.replace(start, stop->token.size(), finite_in_place_of(stop->token));
    }
}

}  // namespace camera

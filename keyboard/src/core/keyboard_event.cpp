#include "keyboard/keyboard_event.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "keyboard/canonical_names.hpp"
#include "core/utf8.hpp"

namespace keyboard {

double now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

KeyboardEvent::KeyboardEvent(std::string event_type_, int scan_code_, std::optional<std::string> name_,
                             std::optional<double> time_, std::optional<std::string> device_,
                             std::optional<std::vector<std::string>> modifiers_, std::optional<KeypadFlag> is_keypad_)
    : event_type(std::move(event_type_)),
      scan_code(scan_code_),
      time(time_ ? *time_ : keyboard::now()),
      device(std::move(device_)),
      modifiers(std::move(modifiers_)),
      is_keypad(std::move(is_keypad_)) {
    if (name_ && !name_->empty()) name = normalize_name(*name_);
}

std::string KeyboardEvent::to_string() const {
    std::string text = "KeyboardEvent(";
    if (name) {
        text += *name;
    } else {
        text += "Unknown ";
        text += std::to_string(scan_code);
    }
    text += ' ';
    text += event_type;
    text += ')';
    return text;
}

std::ostream& operator<<(std::ostream& out, const KeyboardEvent& event) { return out << event.to_string(); }

bool operator==(const KeyboardEvent& a, const KeyboardEvent& b) {
    if (a.event_type != b.event_type) return false;
    if (a.scan_code && b.scan_code && a.scan_code != b.scan_code) return false;
    if (a.name && b.name && *a.name != *b.name) return false;
    return true;
}

namespace {

void append_hex4(std::string& out, unsigned value) {
    static constexpr char digits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(value >> shift) & 0xF];
}

void append_json_string(std::string& out, std::string_view text, bool ensure_ascii) {
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; ++i; continue;
            case '\\': out += "\\\\"; ++i; continue;
            case '\b': out += "\\b"; ++i; continue;
            case '\f': out += "\\f"; ++i; continue;
            case '\n': out += "\\n"; ++i; continue;
            case '\r': out += "\\r"; ++i; continue;
            case '\t': out += "\\t"; ++i; continue;
            default: break;
        }
        if (c < 0x20) {
            append_hex4(out, c);
            ++i;
        } else if (c < 0x7F || (c == 0x7F && !ensure_ascii)) {
            out += static_cast<char>(c);
            ++i;
        } else if (!ensure_ascii) {
            // JSON text is UTF-8: a byte that starts no valid sequence is
            // written as U+FFFD, like its escape in the ASCII form.
            const detail::utf8::Decoded d = detail::utf8::decode(text, i);
            if (d.valid)
                out.append(text.substr(i, d.length));
            else
                detail::utf8::append(out, d.code_point);
            i += d.length;
        } else {
            const detail::utf8::Decoded d = detail::utf8::decode(text, i);
            i += d.length;
            char32_t cp = d.code_point;
            if (cp > 0xFFFF) {
                cp -= 0x10000;
                append_hex4(out, 0xD800 + static_cast<unsigned>(cp >> 10));
                append_hex4(out, 0xDC00 + static_cast<unsigned>(cp & 0x3FF));
            } else {
                append_hex4(out, static_cast<unsigned>(cp));
            }
        }
    }
    out += '"';
}

}  // namespace

namespace detail {

// The shortest text that reads back as the same double, in the style of a
// JSON writer that keeps ".0" on whole numbers: fixed notation for decimal
// exponents from -4 to 15, otherwise d.ddde+XX.
std::string format_double(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    (void)ec;
    std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
    bool negative = sci.front() == '-';
    if (negative) sci.remove_prefix(1);
    auto e_at = sci.find('e');
    int exponent = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
    std::string digits;
    for (char ch : sci.substr(0, e_at))
        if (ch != '.') digits += ch;

    std::string out = negative ? "-" : "";
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else {
            auto int_len = static_cast<std::size_t>(exponent) + 1;
            if (digits.size() <= int_len) {
                out += digits;
                out.append(int_len - digits.size(), '0');
                out += ".0";
            } else {
                out += digits.substr(0, int_len);
                out += '.';
                out += digits.substr(int_len);
            }
        }
    } else {
        out += digits.substr(0, 1);
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        char exp_text[16];
        std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        out += exp_text;
    }
    return out;
}

}  // namespace detail

std::string KeyboardEvent::to_json(bool ensure_ascii) const {
    std::string out = "{";
    auto member = [&](std::string_view key) {
        if (out.size() > 1) out += ", ";
        out += '"';
        out += key;
        out += "\": ";
    };
    member("event_type");
    append_json_string(out, event_type, ensure_ascii);
    member("scan_code");
    out += std::to_string(scan_code);
    if (name) {
        member("name");
        append_json_string(out, *name, ensure_ascii);
    }
    member("time");
    // JSON has no NaN or infinity: a time that is not finite (only a caller's
    // own event can carry one) is written as null.
    out += std::isfinite(time) ? detail::format_double(time) : "null";
    if (device) {
        member("device");
        append_json_string(out, *device, ensure_ascii);
    }
    if (is_keypad) {
        member("is_keypad");
        if (const bool* flag = std::get_if<bool>(&*is_keypad))
            out += *flag ? "true" : "false";
        else
            out += std::to_string(std::get<long long>(*is_keypad));
    }
    out += '}';
    return out;
}

}  // namespace keyboard

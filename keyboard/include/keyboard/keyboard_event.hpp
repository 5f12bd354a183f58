// One key transition: a press or a release of one key, as a backend reports it.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace keyboard {

namespace detail {
// A value that is never destroyed: the library's threads compare against it
// until the process has ended, also while a normal exit destroys the static
// objects. Constant-initialized where the compiler can evaluate the value's
// constructor; otherwise initialized before every namespace-scope object of
// each file that includes this header.
template <class T>
union Unending {
    T value;
    template <class... A>
    constexpr explicit Unending(A&&... args) : value(static_cast<A&&>(args)...) {}
    Unending(const Unending&) = delete;
    Unending& operator=(const Unending&) = delete;
    ~Unending() {}
};
inline const Unending<std::string> key_down_text{"down"};
inline const Unending<std::string> key_up_text{"up"};
}  // namespace detail

inline const std::string& KEY_DOWN = detail::key_down_text.value;
inline const std::string& KEY_UP = detail::key_up_text.value;

// Current wall-clock time in seconds since 1970-01-01 00:00 UTC, with fractions.
double now();

// Whether a key lies on the numeric keypad. Most backends report a truth
// value; one reports the keypad bit of a flags word as an integer.
using KeypadFlag = std::variant<bool, long long>;

struct KeyboardEvent {
    std::string event_type;                            // KEY_DOWN or KEY_UP
    int scan_code = 0;                                 // 0 also stands for "unknown"
    std::optional<std::string> name;                   // canonical, never empty
    double time = 0;                                   // seconds, on the scale of now()
    std::optional<std::string> device;
    std::optional<std::vector<std::string>> modifiers;
    std::optional<KeypadFlag> is_keypad;

    KeyboardEvent() = default;
    // A non-empty name is stored in canonical form; a missing time becomes now().
    KeyboardEvent(std::string event_type, int scan_code, std::optional<std::string> name = std::nullopt,
                  std::optional<double> time = std::nullopt, std::optional<std::string> device = std::nullopt,
                  std::optional<std::vector<std::string>> modifiers = std::nullopt,
                  std::optional<KeypadFlag> is_keypad = std::nullopt);

    // "KeyboardEvent(a down)", "KeyboardEvent(Unknown 30 up)".
    std::string to_string() const;
    // {"event_type": "down", "scan_code": 30, "name": "a", "time": 1.5, "is_keypad": false}
    std::string to_json(bool ensure_ascii = false) const;

    // Loose equality: same event type, and scan codes and names agree where
    // both sides know them (a scan code of 0 and a missing name match anything).
    friend bool operator==(const KeyboardEvent& a, const KeyboardEvent& b);
};

std::ostream& operator<<(std::ostream& out, const KeyboardEvent& event);

}  // namespace keyboard

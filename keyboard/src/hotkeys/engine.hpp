// Helpers shared by typing, reading, recording and word listening: text as
// characters, pauses, and the system-dependent choices made testable.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keyboard::detail {

// ---- Text as characters ------------------------------------------------------

// One character of a UTF-8 text: its code point and its bytes. A byte that
// starts no valid sequence is one character of its own, U+FFFD.
struct Character {
    char32_t code_point;
    std::string_view bytes;
};
std::vector<Character> characters(std::string_view text);
std::size_t character_count(std::string_view text);
std::string to_utf8(char32_t code_point);
// The upper-case form of one character where the simple case mapping of the
// Latin-1, Greek and Cyrillic letters gives one; any other character as it is.
char32_t to_upper(char32_t code_point);

// ---- Pauses --------------------------------------------------------------------

// Sleeps `seconds` on the calling thread (ValueError for a negative length
// or NaN).
void sleep_seconds(double seconds);
// Replaces the sleeping (tests only): the function is given the seconds
// instead. Null restores real sleeping.
void set_sleep_for_testing(void (*sleeper)(double));

// ---- System-dependent choices ----------------------------------------------------

// Whether write types characters as themselves by default on `system`.
bool exact_by_default(std::string_view system);
// write as it behaves on the named system.
void write_on(std::string_view system, const std::string& text, double delay, bool restore_state_after,
              std::optional<bool> exact);

}  // namespace keyboard::detail

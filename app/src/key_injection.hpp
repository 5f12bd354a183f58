// Key injection by name: the key table and key-down / key-up through
// keybd_event, with the scan code from MapVirtualKey. Every injected event
// carries the keyboard library's mark, so that the tool's own presses are not
// reported as typed keys and do not keep its hotkeys from matching.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "seam.hpp"

namespace camera {

// Key name to virtual-key code: "0"-"9", "A"-"Z", "N0"-"N9" (numeric keypad).
const std::map<std::string, std::uint8_t>& key_map_contents();

class KeyInjector {
public:
    explicit KeyInjector(Seam& seam);

    // The name is looked up in either case; a name not in the table is a
    // KeyError.
    void key_down(std::string_view key);
    void key_up(std::string_view key);
    // key_down, a plain 0.02-second wait, key_up.
    void key_press(std::string_view key);

    // For the end of the process: lifts every key that is down and injects
    // nothing after that.
    void release_held_keys_and_close();

    const std::map<std::string, std::uint8_t>& key_map() const { return key_map_; }

private:
    std::uint8_t virtual_key(std::string_view key) const;
    void inject(std::uint8_t virtual_key, bool up);

    Seam& seam_;
    const std::map<std::string, std::uint8_t> key_map_;
    // Only between injecting and closing: a key that goes down while the
    // process ends must still come up.
    std::mutex mutex_;
    std::set<std::uint8_t> held_;
    bool closed_ = false;
};

}  // namespace camera

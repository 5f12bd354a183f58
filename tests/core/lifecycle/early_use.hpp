// What the library did when a static initializer used it, before the
// library's own files had initialized anything.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "keyboard/keyboard.hpp"
#include "scripted_backend.hpp"

namespace keyboard::testing {

struct EarlyUse {
    std::shared_ptr<ScriptedBackend> backend;
    bool left_shift_is_modifier = false;
    bool a_is_modifier = true;
    std::string normalized;
    ParsedHotkey parsed;
    std::vector<ScriptedBackend::Injected> sent;
    std::string stop_before_start;
    std::vector<KeyboardEvent> recorded;
    std::string json;
};

const EarlyUse& early_use();

}  // namespace keyboard::testing

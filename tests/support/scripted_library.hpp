// The fixture of the tests that drive the library through the scripted
// backend: each test starts on a new library over a new backend.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/library.hpp"
#include "scripted_backend.hpp"

namespace keyboard::testing {

struct ScriptedLibrary : ::testing::Test {
    using Injected = ScriptedBackend::Injected;

    std::shared_ptr<ScriptedBackend> backend = load_scripted();
    detail::Library* lib = &detail::library();

    detail::KeyboardListener& listener() { return lib->listener; }
    // A new library on a new scripted backend, its listener not started. A
    // library that never started is still as new and is kept: one that is
    // replaced unstarted would be left unreachable.
    void fresh() {
        if (!lib->listener.listening()) return;
        backend = load_scripted();
        lib = &detail::library();
    }

    // What the system received so far, as "+29 +30 -30 -29" (key-downs and
    // key-ups; typed characters as "'x'"), once everything posted to the
    // listening thread has run.
    std::string received() {
        backend->settle();
        return received_text(backend->received());
    }
    static std::string received_text(const std::vector<ScriptedBackend::Received>& all) {
        std::string text;
        for (const auto& r : all) {
            if (!text.empty()) text += ' ';
            if (r.kind == ScriptedBackend::Received::type)
                text += "'" + std::string(1, static_cast<char>(r.character)) + "'";
            else
                text += (r.kind == ScriptedBackend::Received::down ? '+' : '-') + std::to_string(r.scan_code);
        }
        return text;
    }

    static Injected pressed(int code) { return {Injected::press, code, 0}; }
    static Injected released(int code) { return {Injected::release, code, 0}; }
};

}  // namespace keyboard::testing

// The fixture of the tests that drive the library through the scripted
// backend: each test starts on a new library over a new backend.
#pragma once

#include <gtest/gtest.h>

#include <memory>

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

    static Injected pressed(int code) { return {Injected::press, code, 0}; }
    static Injected released(int code) { return {Injected::release, code, 0}; }
};

}  // namespace keyboard::testing

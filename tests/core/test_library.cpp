#include <gtest/gtest.h>

#include "core/library.hpp"
#include "scripted_backend.hpp"

namespace {

using keyboard::detail::choose_backend;

TEST(BackendChoice, EachSystemNameHasItsBackendAndOthersAreRefused) {
    for (const char* name : {"Windows", "Linux", "Darwin"}) EXPECT_NO_THROW(choose_backend(name)) << name;
    for (const char* name : {"windows", "FreeBSD", "", "Linux "}) {
        try {
            choose_backend(name);
            FAIL() << name;
        } catch (const keyboard::OSError& e) {
            EXPECT_EQ(std::string(e.what()), "Unsupported platform '" + std::string(name) + "'");
        }
    }
}

// Each system's build holds its own backend only (a Mac's holds the macOS one).
TEST(BackendChoice, BackendsMissingFromThisBuildRaiseImportError) {
#if !defined(_WIN32)
    EXPECT_THROW(choose_backend("Windows")(), keyboard::ImportError);
#endif
#if !defined(__linux__)
    EXPECT_THROW(choose_backend("Linux")(), keyboard::ImportError);
#endif
#if !defined(__APPLE__)
    EXPECT_THROW(choose_backend("Darwin")(), keyboard::ImportError);
#endif
}

TEST(Library, LoadingStartsNothing) {
    auto backend = keyboard::testing::load_scripted();
    auto& lib = keyboard::detail::library();
    EXPECT_FALSE(lib.listener.listening());
    EXPECT_EQ(backend->init_calls(), 0);
    EXPECT_EQ(backend->map_name_calls(), 0);
    EXPECT_TRUE(lib.pressed_events.empty());
    EXPECT_EQ(lib.hooks.size(), 0u);
    EXPECT_EQ(lib.hotkeys.size(), 0u);
    EXPECT_EQ(lib.word_listeners.size(), 0u);
}

TEST(Library, FailedBackendInitIsRetried) {
    auto backend = keyboard::testing::load_scripted();
    int failures = 1;
    backend->on_init([&] {
        if (failures-- > 0) throw keyboard::ImportError("You must be root to use this library on linux.");
    });
    auto& listener = keyboard::detail::library().listener;
    EXPECT_THROW(listener.start_if_necessary(), keyboard::ImportError);
    EXPECT_FALSE(listener.listening());
    listener.start_if_necessary();
    EXPECT_TRUE(listener.listening());
    EXPECT_EQ(backend->init_calls(), 2);
}

TEST(Library, EventWaitReturnsOnceSet) {
    keyboard::detail::Event event;
    EXPECT_FALSE(event.wait(0.01));
    std::thread setter([&] { event.set(); });
    event.wait();
    setter.join();
    EXPECT_TRUE(event.is_set());
    event.wait();  // already set: returns at once
}

TEST(Handles, KeysCompareByValueAndCallablesByIdentity) {
    keyboard::Callback a = [](const keyboard::KeyboardEvent&) { return true; };
    keyboard::Callback copy = a;
    keyboard::Callback b = [](const keyboard::KeyboardEvent&) { return true; };
    EXPECT_EQ(keyboard::Handle(a), keyboard::Handle(copy));
    EXPECT_NE(keyboard::Handle(a), keyboard::Handle(b));
    EXPECT_EQ(keyboard::Handle("ctrl+a"), keyboard::Handle(std::string("ctrl+a")));
    EXPECT_NE(keyboard::Handle("ctrl+a"), keyboard::Handle("Ctrl+a"));
    EXPECT_EQ(keyboard::Handle({"a", 30}), keyboard::Handle(keyboard::Key{"a", 30}));
    EXPECT_NE(keyboard::Handle(30), keyboard::Handle("30"));
    EXPECT_EQ(std::hash<keyboard::Handle>{}(keyboard::Handle({"a", 30})),
              std::hash<keyboard::Handle>{}(keyboard::Handle(keyboard::Key{"a", 30})));

    keyboard::detail::RemoverRegistry registry;
    try {
        registry.get("nothing");
        FAIL();
    } catch (const keyboard::KeyError& e) {
        EXPECT_STREQ(e.what(), "'nothing'");
    }
}

TEST(Handles, VoidCallablesCountAsFalse) {
    int calls = 0;
    keyboard::HotkeyCallback nothing = [&] { ++calls; };
    EXPECT_FALSE(nothing());
    keyboard::HotkeyCallback yes = [] { return 1; };
    EXPECT_TRUE(yes());
    EXPECT_EQ(calls, 1);
}

}  // namespace

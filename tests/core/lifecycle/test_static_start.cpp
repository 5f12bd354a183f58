// The library used from a static initializer of another file works as it
// does later: loading, names, parsing, sending and recording.
#include <gtest/gtest.h>

#include "early_use.hpp"

namespace {

using keyboard::testing::early_use;
using Injected = keyboard::testing::ScriptedBackend::Injected;

TEST(StaticStart, TheLibraryAnswersFromAStaticInitializer) {
    const auto& use = early_use();
    EXPECT_TRUE(use.left_shift_is_modifier);
    EXPECT_FALSE(use.a_is_modifier);
    EXPECT_EQ(use.normalized, "left ctrl");
    EXPECT_EQ(use.parsed, (keyboard::ParsedHotkey{{{29, 57373}, {30}}}));
    EXPECT_EQ(use.json, R"({"event_type": "down", "scan_code": 30, "name": "a", "time": 1.5})");
}

TEST(StaticStart, KeysSentFromAStaticInitializerReachTheSystem) {
    const std::vector<Injected> expected{
        {Injected::press, 42, 0}, {Injected::press, 30, 0}, {Injected::release, 30, 0}, {Injected::release, 42, 0}};
    EXPECT_EQ(early_use().sent, expected);
}

TEST(StaticStart, RecordingFromAStaticInitializer) {
    const auto& use = early_use();
    EXPECT_EQ(use.stop_before_start, "Must call \"start_recording\" before.");
    ASSERT_EQ(use.recorded.size(), 2u);
    EXPECT_EQ(use.recorded[0].event_type, keyboard::KEY_DOWN);
    EXPECT_EQ(use.recorded[0].scan_code, 30);
    EXPECT_EQ(use.recorded[1].event_type, keyboard::KEY_UP);
}

}  // namespace

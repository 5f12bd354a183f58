// The first call that starts the library on the macOS backend when the
// system refuses the event tap or the process lacks the rights: the call
// fails with the library's error, nothing is printed, and a later call starts
// the listener once the rights are there.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "darwin_library_support.hpp"

namespace {

using namespace keyboard::testing::darwin;

struct DarwinStart : FreshDarwinLibrary {};

TEST_F(DarwinStart, ARefusedTapOrMissingRightsFailTheFirstCallAndALaterCallTriesAgain) {
    struct Refusal {
        const char* what;
        std::function<void(bool)> refuse;  // true: refused, false: allowed again
        const char* message;
    } refusals[] = {
        {"the tap refused", [](bool refused) { standin::refuse_taps(refused); },
         "Cannot create the keyboard event tap: the process may not observe keyboard events (grant it "
         "accessibility or input monitoring access)."},
        {"not the administrator", [](bool refused) { standin::set_effective_user_id(refused ? 501 : 0); },
         "Error 13 - Must be run as administrator"},
    };
    struct FirstCall {
        const char* what;
        std::function<void()> call;
    } calls[] = {
        {"on_press", [] { keyboard::on_press([](const keyboard::KeyboardEvent&) { return true; }); }},
        {"add_hotkey", [] { keyboard::add_hotkey("a", [] { return true; }); }},
        {"is_pressed", [] { keyboard::is_pressed("a"); }},
    };
    for (const Refusal& refusal : refusals) {
        for (const FirstCall& call : calls) {
            SCOPED_TRACE(std::string(refusal.what) + ", " + call.what);
            SetUp();
            refusal.refuse(true);
            testing::internal::CaptureStderr();
            try {
                call.call();
                ADD_FAILURE() << "no error";
            } catch (const keyboard::OSError& e) {
                EXPECT_STREQ(e.what(), refusal.message);
            }
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "reported on a thread instead";
            // Allowed now: the next call starts the listener, and keys arrive.
            refusal.refuse(false);
            record();
            ASSERT_TRUE(standin::wait_until_listening());
            EXPECT_EQ(standin::feed(kb::kCGEventKeyDown, 0), standin::Fed::passed);
            EXPECT_EQ(seen(), std::vector<std::string>{"down a"});
        }
    }
}

}  // namespace

// The device layer against the kernel's own headers, in a file of its own:
// the headers' macros (KEY_DOWN, EV_KEY, ...) would take the names the other
// tests use. Records as packed are the kernel's struct input_event, field by
// field, and the virtual keyboard is made with the kernel's requests and
// setup record.
#include "backends/linux/devices.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include <linux/input.h>
#include <linux/uinput.h>

namespace {

namespace nix = keyboard::detail::nix;

TEST(KernelHeaders, PackedRecordsAreTheKernelsInputEvent) {
    ASSERT_EQ(nix::record_size, sizeof(input_event));
    const auto bytes = nix::pack_record({1700000000, 999999, EV_KEY, KEY_A, 2});
    input_event event{};
    std::memcpy(&event, bytes.data(), sizeof event);
    EXPECT_EQ(event.input_event_sec, 1700000000);
    EXPECT_EQ(event.input_event_usec, 999999);
    EXPECT_EQ(event.type, EV_KEY);
    EXPECT_EQ(event.code, KEY_A);
    EXPECT_EQ(event.value, 2);

    // And back: a record the kernel wrote reads as its fields.
    input_event from_kernel{};
    from_kernel.input_event_sec = 12;
    from_kernel.input_event_usec = 5;
    from_kernel.type = EV_SYN;
    from_kernel.code = SYN_DROPPED;
    from_kernel.value = -7;
    nix::RecordBytes raw{};
    std::memcpy(raw.data(), &from_kernel, sizeof from_kernel);
    const nix::InputRecord record = nix::unpack_record(raw);
    EXPECT_EQ(record.seconds, 12);
    EXPECT_EQ(record.microseconds, 5);
    EXPECT_EQ(record.type, EV_SYN);
    EXPECT_EQ(record.code, SYN_DROPPED);
    EXPECT_EQ(record.value, -7);
}

TEST(KernelHeaders, EventBlockIsTwoInputEvents) {
    const auto block = nix::pack_event_block(EV_KEY, KEY_SPACE, 0, 3.25, 9);
    input_event events[2]{};
    ASSERT_EQ(block.size(), sizeof events);
    std::memcpy(events, block.data(), sizeof events);
    EXPECT_EQ(events[0].type, EV_KEY);
    EXPECT_EQ(events[0].code, KEY_SPACE);
    EXPECT_EQ(events[0].value, 0);
    EXPECT_EQ(events[0].input_event_sec, 3);
    EXPECT_EQ(events[0].input_event_usec, 250000);
    EXPECT_EQ(events[1].type, EV_SYN);
    EXPECT_EQ(events[1].code, SYN_REPORT);
    EXPECT_EQ(events[1].value, 9);
}

TEST(KernelHeaders, UinputRequestsAndSetupRecordAreTheKernels) {
    EXPECT_EQ(nix::ui_set_evbit, static_cast<unsigned long>(UI_SET_EVBIT));
    EXPECT_EQ(nix::ui_set_keybit, static_cast<unsigned long>(UI_SET_KEYBIT));
    EXPECT_EQ(nix::ui_set_phys, static_cast<unsigned long>(UI_SET_PHYS));
    EXPECT_EQ(nix::ui_dev_create, static_cast<unsigned long>(UI_DEV_CREATE));
    EXPECT_EQ(nix::highest_key_code, KEY_MAX);

    const auto record = nix::uinput_setup_record();
    ASSERT_EQ(record.size(), sizeof(uinput_user_dev));
    uinput_user_dev setup{};
    std::memcpy(&setup, record.data(), sizeof setup);
    EXPECT_STREQ(setup.name, "Virtual Keyboard");
    EXPECT_EQ(setup.id.bustype, BUS_USB);
    EXPECT_EQ(setup.id.vendor, 1);
    EXPECT_EQ(setup.id.product, 1);
    EXPECT_EQ(setup.id.version, 1);
    EXPECT_EQ(setup.ff_effects_max, 0u);
}

}  // namespace

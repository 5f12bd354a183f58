// Finding keyboard devices (the kernel's device list, the link folders), the
// virtual output keyboard through uinput, and putting them together.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "nix_test_support.hpp"
#include "backends/linux/devices.hpp"

namespace {

namespace nix = keyboard::detail::nix;
using nix_test::Fifo;
using nix_test::Printed;
using nix_test::TempDir;

const std::string uinput_warning =
    "Failed to create a device file using `uinput` module. Sending of events may be limited or unavailable "
    "depending on plugged-in devices.";

std::string sample_devices() { return nix_test::read_file(KEYBOARD_NIX_TEST_DATA "/proc-bus-input-devices.txt"); }

// ---------------------------------------------------------------------------
// The kernel's device list

TEST(ProcDevices, FindsTheDevicesOfAKindInListOrder) {
    const std::string text = sample_devices();
    ASSERT_FALSE(text.empty());
    const struct {
        const char* type_name;
        std::vector<std::string> paths;
    } cases[] = {
        {"kbd", {"/dev/input/event0", "/dev/input/event1", "/dev/input/event3"}},
        {"mouse", {"/dev/input/event2"}},
        {"sysrq", {"/dev/input/event1", "/dev/input/event3"}},
        {"leds", {"/dev/input/event1"}},
        {"joystick", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type_name);
        EXPECT_EQ(nix::parse_proc_devices(text, c.type_name), c.paths);
    }
}

TEST(ProcDevices, ARealListWithTheVirtualKeyboard) {
    // Captured in a virtual machine after the virtual keyboard was made.
    const std::string text = nix_test::read_file(KEYBOARD_NIX_TEST_DATA "/proc-bus-input-devices-qemu.txt");
    ASSERT_NE(text.find("N: Name=\"Virtual Keyboard\""), std::string::npos);
    EXPECT_EQ(nix::parse_proc_devices(text, "kbd"),
              (std::vector<std::string>{"/dev/input/event0", "/dev/input/event1"}));
}

TEST(ProcDevices, EntryRules) {
    const struct {
        const char* what;
        std::string text;
        std::vector<std::string> paths;
    } cases[] = {
        {"handlers with kbd", "N: Name=\"K\"\nH: Handlers=sysrq kbd event3 leds\n", {"/dev/input/event3"}},
        {"handlers without kbd", "N: Name=\"M\"\nH: Handlers=mouse0 event5\n", {}},
        {"a substring counts", "N: Name=\"K\"\nH: Handlers=kbdx event7\n", {"/dev/input/event7"}},
        {"the first event with digits names the file", "N: Name=\"K\"\nH: Handlers=eventful kbd event12 event3\n",
         {"/dev/input/event12"}},
        {"no event device", "N: Name=\"K\"\nH: Handlers=kbd leds\nN: Name=\"L\"\nH: Handlers=kbd event4\n",
         {"/dev/input/event4"}},
        {"an empty name is passed over",
         "N: Name=\"A\"\nH: Handlers=kbd event1\n\nN: Name=\"\"\nH: Handlers=kbd event2\n\n"
         "N: Name=\"C\"\nH: Handlers=kbd event3\n",
         {"/dev/input/event1", "/dev/input/event3"}},
        {"a name pairs with the first handlers line after it",
         "N: Name=\"A\"\nP: Phys=x\nS: Sysfs=/x\nH: Handlers=kbd event6\nH: Handlers=kbd event8\n",
         {"/dev/input/event6"}},
        {"an empty handlers text reaches on to the next one",
         "N: Name=\"A\"\nH: Handlers=\nN: Name=\"B\"\nH: Handlers=kbd event2\n", {"/dev/input/event2"}},
        {"a name without handlers", "N: Name=\"A\"\nP: Phys=\n", {}},
        {"empty text", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(nix::parse_proc_devices(c.text, "kbd"), c.paths);
    }
}

// ---------------------------------------------------------------------------
// The link folders

std::vector<std::string> paths_of(const std::vector<std::shared_ptr<nix::EventDevice>>& devices) {
    std::vector<std::string> paths;
    for (const auto& d : devices) paths.push_back(d->path());
    return paths;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

void link(const std::string& target, const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::create_symlink(target, path);
}

TEST(LinkFolders, MatchesLinksEndingInTheKind) {
    TempDir dir;
    nix::DevicePlaces places;
    places.input_folder = dir / "input";
    link("../event1", dir / "input/by-id/usb-Maker_Keyboard-event-kbd");
    link("../event2", dir / "input/by-id/usb-Maker_Keyboard-if01-event-kbd");
    link("../event3", dir / "input/by-id/usb-Maker_Mouse-event-mouse");
    link("../event4", dir / "input/by-id/usb-Maker_Keyboard-event-kbd-old");
    link("../event5", dir / "input/by-id/.hidden-event-kbd");
    link("../event6", dir / "input/by-path/pci-0000:00:14.0-usb-0:1:1.0-event-kbd");

    // Dangling links count: the link's own path is the device's.
    EXPECT_EQ(sorted(paths_of(nix::list_devices_from_by_id("kbd", true, places))),
              (std::vector<std::string>{dir / "input/by-id/usb-Maker_Keyboard-event-kbd",
                                        dir / "input/by-id/usb-Maker_Keyboard-if01-event-kbd"}));
    EXPECT_EQ(paths_of(nix::list_devices_from_by_id("kbd", false, places)),
              (std::vector<std::string>{dir / "input/by-path/pci-0000:00:14.0-usb-0:1:1.0-event-kbd"}));
    EXPECT_EQ(paths_of(nix::list_devices_from_by_id("mouse", true, places)),
              (std::vector<std::string>{dir / "input/by-id/usb-Maker_Mouse-event-mouse"}));
}

TEST(LinkFolders, AMissingFolderGivesNothing) {
    TempDir dir;
    nix::DevicePlaces places;
    places.input_folder = dir / "nowhere";
    EXPECT_TRUE(nix::list_devices_from_by_id("kbd", true, places).empty());
    EXPECT_TRUE(nix::list_devices_from_by_id("kbd", false, places).empty());
}

// ---------------------------------------------------------------------------
// Root and uinput

TEST(EnsureRoot, OnlyUserIdZeroPasses) {
    EXPECT_NO_THROW(nix::ensure_root(0));
    for (uid_t uid : {1u, 1000u, 65534u}) {
        try {
            nix::ensure_root(uid);
            FAIL() << uid;
        } catch (const keyboard::ImportError& e) {
            EXPECT_STREQ(e.what(), "You must be root to use this library on linux.");
        }
    }
}

TEST(Uinput, SetupRecordHoldsTheVirtualKeyboard) {
    const auto record = nix::uinput_setup_record();
    ASSERT_EQ(record.size(), 1116u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.data())), "Virtual Keyboard");
    EXPECT_TRUE(std::all_of(record.begin() + 16, record.begin() + 80, [](unsigned char b) { return b == 0; }));
    std::uint16_t id[4];
    std::memcpy(id, record.data() + 80, sizeof id);
    EXPECT_EQ(id[0], 3);  // BUS_USB
    EXPECT_EQ(id[1], 1);
    EXPECT_EQ(id[2], 1);
    EXPECT_EQ(id[3], 1);
    EXPECT_TRUE(std::all_of(record.begin() + 88, record.end(), [](unsigned char b) { return b == 0; }))
        << "ff_effects_max and the axis tables are zero";
}

struct Request {
    unsigned long request;
    unsigned long argument;
    long written;  // bytes in the control file when the request came
};

// Records every request, with how much had been written to the file by then.
nix::IoctlCall recording(std::vector<Request>& requests, unsigned long failing = 0) {
    return [&requests, failing](int fd, unsigned long request, unsigned long argument) {
        struct stat info{};
        ::fstat(fd, &info);
        requests.push_back({request, argument, static_cast<long>(info.st_size)});
        if (request == failing) {
            errno = ENOTTY;
            return -1;
        }
        return 0;
    };
}

TEST(Uinput, RequestsKeysThenWritesTheSetupThenCreates) {
    TempDir dir;
    const std::string control = dir / "uinput";
    nix_test::write_file(control, "");
    std::vector<Request> requests;
    const int fd = nix::make_uinput(control, recording(requests));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_WRONLY);
    ::close(fd);

    // Every key code the kernel knows, so that any key can be sent.
    constexpr unsigned long keys = nix::highest_key_code + 1;
    ASSERT_EQ(requests.size(), 1u + keys + 1u);
    EXPECT_EQ(requests[0].request, nix::ui_set_evbit);
    EXPECT_EQ(requests[0].argument, 1u);
    for (unsigned long code = 0; code < keys; ++code) {
        EXPECT_EQ(requests[1 + code].request, nix::ui_set_keybit);
        EXPECT_EQ(requests[1 + code].argument, code);
        EXPECT_EQ(requests[1 + code].written, 0) << "the keys come before the setup record";
    }
    EXPECT_EQ(requests.back().request, nix::ui_dev_create);
    EXPECT_EQ(requests.back().written, 1116) << "the whole setup record is written before the device is created";
    const std::string written = nix_test::read_file(control);
    const auto expected = nix::uinput_setup_record();
    EXPECT_EQ(written, std::string(reinterpret_cast<const char*>(expected.data()), expected.size()));

    // With a physical place text, it is set after the keys, before the setup.
    std::vector<Request> with_phys;
    std::string phys_seen;
    const nix::IoctlCall record = recording(with_phys);
    const int again = nix::make_uinput(control, [&](int f, unsigned long request, unsigned long argument) {
        if (request == nix::ui_set_phys) phys_seen = reinterpret_cast<const char*>(argument);
        return record(f, request, argument);
    }, "keyboard-library/7/0");
    ASSERT_GE(again, 0);
    ::close(again);
    ASSERT_EQ(with_phys.size(), 1u + keys + 2u);
    EXPECT_EQ(with_phys[1 + keys].request, nix::ui_set_phys);
    EXPECT_EQ(phys_seen, "keyboard-library/7/0");
    EXPECT_EQ(with_phys.back().request, nix::ui_dev_create);
}

TEST(Uinput, EveryVirtualKeyboardGetsItsOwnPhysicalPlace) {
    const std::string a = nix::new_virtual_keyboard_phys(), b = nix::new_virtual_keyboard_phys();
    EXPECT_NE(a, b);
    EXPECT_NE(a.find("/" + std::to_string(::getpid()) + "/"), std::string::npos) << a;
}

TEST(Uinput, FailuresAreOSErrors) {
    TempDir dir;
    std::vector<Request> requests;
    try {
        nix::make_uinput(dir / "uinput", recording(requests));
        FAIL();
    } catch (const keyboard::OSError& e) {
        EXPECT_STREQ(e.what(), "No uinput module found.");
    }
    const std::string control = dir / "control";
    nix_test::write_file(control, "");
    EXPECT_THROW(nix::make_uinput(control, recording(requests, nix::ui_dev_create)), keyboard::OSError);
    EXPECT_EQ(requests.back().request, nix::ui_dev_create);
    EXPECT_THROW(nix::make_uinput("/dev/null/uinput", recording(requests)), keyboard::OSError);
}

// ---------------------------------------------------------------------------
// aggregate_devices

// A scratch folder laid out like the system's: a device list, FIFOs for the
// event devices, the link folders, and possibly a uinput control file.
class Discovery : public ::testing::Test {
protected:
    Discovery() {
        places.uinput = dir / "uinput";
        places.proc_devices = dir / "devices";
        places.input_folder = dir / "input";
        places.event_prefix = dir / "event";
    }
    ~Discovery() override {
        // Lets the readers that have their FIFO open see it end.
        for (auto& fifo : fifos) fifo->close();
    }
    Fifo& fifo(const std::string& path) { return *fifos.emplace_back(std::make_unique<Fifo>(path)); }
    void list(const std::string& text) { nix_test::write_file(places.proc_devices, text); }
    void with_uinput() { nix_test::write_file(places.uinput, ""); }
    std::shared_ptr<nix::InputDevice> aggregate() {
        return nix::aggregate_devices("kbd", places, recording(requests), printed.diagnostics());
    }

    TempDir dir;
    nix::DevicePlaces places;
    std::vector<Request> requests;
    Printed printed;
    std::vector<std::unique_ptr<Fifo>> fifos;
};

const std::string two_keyboards =
    "N: Name=\"One\"\nH: Handlers=sysrq kbd event1 leds\n\nN: Name=\"Mouse\"\nH: Handlers=mouse0 event2\n\n"
    "N: Name=\"Two\"\nH: Handlers=kbd event3\n";

TEST_F(Discovery, WithoutUinputWarnsAndReadsEveryKeyboardWritingToTheFirst) {
    list(two_keyboards);
    fifo(dir / "event1");
    fifo(dir / "event3");
    auto device = aggregate();
    EXPECT_EQ(printed.err(), std::vector<std::string>{uinput_warning});
    auto* merged = dynamic_cast<nix::AggregatedEventDevice*>(device.get());
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(paths_of(merged->devices()), (std::vector<std::string>{dir / "event1", dir / "event3"}));
    EXPECT_EQ(merged->output(), merged->devices().front());

    device->prepare_reading();
    fifos[1]->send(nix_test::record_bytes(4, 0, nix::EV_KEY, 30, 1) + nix_test::record_bytes(4, 0, nix::EV_SYN, 0, 0));
    EXPECT_EQ(device->read_event(), (nix::EventTuple{4.0, nix::EV_KEY, 30, 1, dir / "event3"}));
}

TEST_F(Discovery, KernelListFirstThenByIdThenByPath) {
    link("../event5", dir / "input/by-id/usb-K-event-kbd");
    link("../event6", dir / "input/by-path/platform-i8042-serio-0-event-kbd");
    Fifo& event1 = fifo(dir / "event1");
    fifo(dir / "event3");
    Fifo& event5 = fifo(dir / "input/event5");
    Fifo& event6 = fifo(dir / "input/event6");
    auto paths = [](const std::shared_ptr<nix::InputDevice>& device) {
        auto* merged = dynamic_cast<nix::AggregatedEventDevice*>(device.get());
        return merged ? paths_of(merged->devices()) : std::vector<std::string>{"not merged"};
    };
    // A record sent through the FIFO behind a device comes back with its path.
    auto path_of_next = [](const std::shared_ptr<nix::InputDevice>& device, Fifo& behind) {
        device->prepare_reading();
        behind.send(nix_test::record_bytes(1, 0, nix::EV_KEY, 30, 1) + nix_test::record_bytes(1, 0, nix::EV_SYN, 0, 0));
        return device->read_event().device;
    };

    // Keyboards in the kernel's list: the folders are not looked at.
    list(two_keyboards);
    auto from_list = aggregate();
    EXPECT_EQ(paths(from_list), (std::vector<std::string>{dir / "event1", dir / "event3"}));
    EXPECT_EQ(path_of_next(from_list, event1), dir / "event1");

    // None there: the by-id links, by their own path.
    list("N: Name=\"Mouse\"\nH: Handlers=mouse0 event2\n");
    auto from_by_id = aggregate();
    EXPECT_EQ(paths(from_by_id), (std::vector<std::string>{dir / "input/by-id/usb-K-event-kbd"}));
    EXPECT_EQ(path_of_next(from_by_id, event5), dir / "input/by-id/usb-K-event-kbd");

    // No by-id link either: the by-path links.
    std::filesystem::remove_all(dir / "input/by-id");
    auto from_by_path = aggregate();
    EXPECT_EQ(paths(from_by_path), (std::vector<std::string>{dir / "input/by-path/platform-i8042-serio-0-event-kbd"}));
    EXPECT_EQ(path_of_next(from_by_path, event6), dir / "input/by-path/platform-i8042-serio-0-event-kbd");
}

TEST_F(Discovery, NothingAtAllIsAnAssertionThatSaysWhatIsMissing) {
    list("");
    try {
        aggregate();
        FAIL() << "no error";
    } catch (const nix::AssertionError& e) {
        EXPECT_STREQ(e.what(), nix::no_keyboard_and_no_uinput_message);
        EXPECT_NE(std::string(e.what()).find("modprobe uinput"), std::string::npos) << e.what();
        EXPECT_STREQ(e.kind(), "AssertionError");
    }
    EXPECT_EQ(printed.err(), std::vector<std::string>{uinput_warning});
}

TEST_F(Discovery, AnUnreadableDeviceListIsAnError) {
    // places.proc_devices is not there; the link folders are not tried then.
    link("../event5", dir / "input/by-id/usb-K-event-kbd");
    EXPECT_THROW(aggregate(), keyboard::OSError);
}

TEST_F(Discovery, TheVirtualKeyboardAloneWritesButCannotBeRead) {
    with_uinput();
    list("");
    auto device = aggregate();
    EXPECT_TRUE(printed.err().empty());
    auto* fake = dynamic_cast<nix::EventDevice*>(device.get());
    ASSERT_NE(fake, nullptr);
    EXPECT_EQ(fake->path(), "uinput Fake Device");
    EXPECT_EQ(requests.back().request, nix::ui_dev_create);

    device->write_event(nix::EV_KEY, 30, 1);
    const std::string written = nix_test::read_file(places.uinput);
    ASSERT_EQ(written.size(), 1116u + 2 * nix::record_size);
    const auto records = nix_test::records_of(written.substr(1116));
    EXPECT_EQ(records[0].code, 30);
    EXPECT_EQ(records[1].type, nix::EV_SYN);
    EXPECT_THROW(device->read_event(), keyboard::OSError);
    try {
        device->prepare_reading();
        FAIL() << "no error";
    } catch (const keyboard::OSError& e) {
        EXPECT_STREQ(e.what(), nix::only_virtual_keyboard_message);
    }
}

TEST_F(Discovery, KeyboardsWriteToTheVirtualKeyboardWhenThereIsOne) {
    with_uinput();
    list(two_keyboards);
    fifo(dir / "event1");
    fifo(dir / "event3");
    auto device = aggregate();
    auto* merged = dynamic_cast<nix::AggregatedEventDevice*>(device.get());
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(merged->output()->path(), "uinput Fake Device");
    device->write_event(nix::EV_KEY, 31, 0);
    EXPECT_EQ(nix_test::read_file(places.uinput).size(), 1116u + 2 * nix::record_size);
}

TEST_F(Discovery, AFailingUinputRequestWarnsAndGoesOn) {
    with_uinput();
    list(two_keyboards);
    fifo(dir / "event1");
    fifo(dir / "event3");
    auto device = nix::aggregate_devices("kbd", places, recording(requests, nix::ui_set_evbit), printed.diagnostics());
    EXPECT_EQ(printed.err(), std::vector<std::string>{uinput_warning});
    auto* merged = dynamic_cast<nix::AggregatedEventDevice*>(device.get());
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(merged->output()->path(), dir / "event1");
}

}  // namespace

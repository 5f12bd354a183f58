// Input event records and event devices, on regular files, FIFOs and sockets
// that carry real records.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <tuple>
#include <algorithm>
#include <map>
#include <thread>

#include "nix_test_support.hpp"
#include "keyboard/keyboard_event.hpp"
#include "backends/linux/devices.hpp"

namespace {

namespace nix = keyboard::detail::nix;
using nix_test::Fifo;
using nix_test::Printed;
using nix_test::record_bytes;
using nix_test::records_of;
using nix_test::FakeEvdev;
using nix_test::key_packet;
using nix_test::TempDir;

// ---------------------------------------------------------------------------
// The record layout

TEST(InputRecord, HasTheKernelLayout) {
    EXPECT_EQ(nix::record_size, 2 * sizeof(long) + 8);
    if (sizeof(long) == 8) {
        EXPECT_EQ(nix::record_size, 24u);
    }
    EXPECT_EQ(offsetof(nix::InputRecord, microseconds), sizeof(long));
    EXPECT_EQ(offsetof(nix::InputRecord, type), 2 * sizeof(long));
    EXPECT_EQ(offsetof(nix::InputRecord, code), 2 * sizeof(long) + 2);
    EXPECT_EQ(offsetof(nix::InputRecord, value), 2 * sizeof(long) + 4);
}

TEST(InputRecord, PacksInNativeByteOrder) {
    const auto bytes = nix::pack_record({7, 250000, nix::EV_KEY, 30, -1});
    long seconds = 0, micro = 0;
    std::uint16_t type = 0, code = 0;
    std::int32_t value = 0;
    std::memcpy(&seconds, bytes.data(), sizeof seconds);
    std::memcpy(&micro, bytes.data() + sizeof(long), sizeof micro);
    std::memcpy(&type, bytes.data() + 2 * sizeof(long), 2);
    std::memcpy(&code, bytes.data() + 2 * sizeof(long) + 2, 2);
    std::memcpy(&value, bytes.data() + 2 * sizeof(long) + 4, 4);
    EXPECT_EQ(seconds, 7);
    EXPECT_EQ(micro, 250000);
    EXPECT_EQ(type, 1);
    EXPECT_EQ(code, 30);
    EXPECT_EQ(value, -1);
    const auto back = nix::unpack_record(bytes);
    EXPECT_EQ(back.code, 30);
    EXPECT_EQ(back.value, -1);
}

TEST(InputRecord, SplitsTimeTruncatingTheFraction) {
    const struct {
        double time;
        long seconds, microseconds;
    } cases[] = {
        {5.5, 5, 500000},
        {12.9999996, 12, 999999},  // never 13 s and 0 us
        {0.0, 0, 0},
        {7.25, 7, 250000},
        {1700000000.5, 1700000000, 500000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        EXPECT_EQ(nix::split_time(c.time), (nix::SplitTime{c.seconds, c.microseconds}));
    }
}

TEST(InputRecord, EventBlockIsTheKeyRecordThenItsSync) {
    const auto block = nix::pack_event_block(nix::EV_KEY, 42, 1, 5.5);
    const auto records = records_of(std::string(reinterpret_cast<const char*>(block.data()), block.size()));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].seconds, 5);
    EXPECT_EQ(records[0].microseconds, 500000);
    EXPECT_EQ(records[0].type, nix::EV_KEY);
    EXPECT_EQ(records[0].code, 42);
    EXPECT_EQ(records[0].value, 1);
    EXPECT_EQ(records[1].seconds, records[0].seconds);
    EXPECT_EQ(records[1].microseconds, records[0].microseconds);
    EXPECT_EQ(records[1].type, nix::EV_SYN);
    EXPECT_EQ(records[1].code, 0);
    EXPECT_EQ(records[1].value, 0);
}

TEST(InputRecord, CodesOutsideTheFieldAreRefused) {
    for (int code : {-1, 65536, 70000}) {
        SCOPED_TRACE(code);
        EXPECT_THROW(nix::pack_event_block(nix::EV_KEY, code, 1, 1.0), keyboard::ValueError);
    }
    EXPECT_NO_THROW(nix::pack_event_block(nix::EV_KEY, 65535, 1, 1.0));
}

// ---------------------------------------------------------------------------
// EventDevice

TEST(EventDevice, ReadsRecordsOfAFileWithItsPath) {
    TempDir dir;
    const std::string path = dir / "event3";
    nix_test::write_file(path, record_bytes(7, 250000, nix::EV_KEY, 30, 1) + record_bytes(8, 0, nix::EV_SYN, 0, 0));
    nix::EventDevice device(path);
    EXPECT_EQ(device.read_event(), (nix::EventTuple{7.25, nix::EV_KEY, 30, 1, path}));
    EXPECT_EQ(device.read_event(), (nix::EventTuple{8.0, nix::EV_SYN, 0, 0, path}));
    // The end of the file is an I/O error.
    EXPECT_THROW(device.read_event(), keyboard::OSError);
}

TEST(EventDevice, ARecordCutShortIsAnError) {
    TempDir dir;
    const std::string path = dir / "event0";
    nix_test::write_file(path, record_bytes(1, 0, nix::EV_KEY, 30, 1).substr(0, 10));
    nix::EventDevice device(path);
    try {
        device.read_event();
        FAIL() << "no error";
    } catch (const keyboard::OSError& e) {
        EXPECT_NE(std::string(e.what()).find("10 of " + std::to_string(nix::record_size)), std::string::npos)
            << e.what();
    }
}

TEST(EventDevice, WaitsForAWholeRecordOnAFifo) {
    TempDir dir;
    Fifo fifo(dir / "event1");
    nix::EventDevice device(fifo.path());
    std::thread feeder([&] {
        const std::string record = record_bytes(3, 500000, nix::EV_KEY, 44, 0);
        fifo.send(record.substr(0, 5));  // the rest comes in a later write
        fifo.send(record.substr(5));
        fifo.close();
    });
    EXPECT_EQ(device.read_event(), (nix::EventTuple{3.5, nix::EV_KEY, 44, 0, fifo.path()}));
    feeder.join();
}

TEST(EventDevice, MissingFileFailsTheReadAndTheNextReadTriesAgain) {
    TempDir dir;
    const std::string path = dir / "event9";
    nix::EventDevice device(path);
    try {
        device.read_event();
        FAIL() << "no error";
    } catch (const keyboard::OSError& e) {
        EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" + path + "'");
    }
    nix_test::write_file(path, record_bytes(1, 0, nix::EV_KEY, 2, 1));
    EXPECT_EQ(device.read_event().code, 2);
}

TEST(EventDevice, EachWriteIsOneBlockOfTwoRecords) {
    // A datagram socket keeps the borders of every write.
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    nix::EventDevice device("socket", ends[0]);
    device.write_event_at(nix::EV_KEY, 30, 1, 12.9999996);
    device.write_event(nix::EV_KEY, 30, 0);

    for (int value : {1, 0}) {
        char buffer[256];
        const ssize_t n = ::recv(ends[1], buffer, sizeof buffer, 0);
        ASSERT_EQ(n, static_cast<ssize_t>(2 * nix::record_size)) << "one write of both records";
        const auto records = records_of(std::string(buffer, static_cast<std::size_t>(n)));
        EXPECT_EQ(records[0].type, nix::EV_KEY);
        EXPECT_EQ(records[0].code, 30);
        EXPECT_EQ(records[0].value, value);
        EXPECT_EQ(records[1].type, nix::EV_SYN);
        EXPECT_EQ(records[1].code, 0);
        EXPECT_EQ(records[1].value, 0);
        EXPECT_EQ(records[1].seconds, records[0].seconds);
        EXPECT_EQ(records[1].microseconds, records[0].microseconds);
        if (value == 1) {
            EXPECT_EQ(records[0].seconds, 12);
            EXPECT_EQ(records[0].microseconds, 999999);
        }
    }
    ::close(ends[1]);
}

TEST(EventDevice, WritesAreStampedWithTheWallClock) {
    TempDir dir;
    const std::string path = dir / "out";
    nix_test::write_file(path, "");
    nix::EventDevice device(path);
    const double before = keyboard::now();
    device.write_event(nix::EV_KEY, 2, 1);
    const double after = keyboard::now();
    const auto records = records_of(nix_test::read_file(path));
    ASSERT_EQ(records.size(), 2u);
    const double stamped = static_cast<double>(records[0].seconds) + records[0].microseconds / 1e6;
    EXPECT_GE(stamped, std::floor(before * 1e6) / 1e6 - 1e-6);
    EXPECT_LE(stamped, after);
}

TEST(EventDevice, AFailedOpenForWritingIsTriedAgainNextTime) {
    TempDir dir;
    const std::string path = dir / "later";
    nix::EventDevice device(path);
    EXPECT_THROW(device.write_event(nix::EV_KEY, 1, 1), keyboard::OSError);
    nix_test::write_file(path, "");
    device.write_event(nix::EV_KEY, 1, 1);
    device.write_event(nix::EV_KEY, 1, 0);
    const auto records = records_of(nix_test::read_file(path));
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].value, 1);
    EXPECT_EQ(records[2].value, 0);
}

// A write the system refuses (here EAGAIN of a full pipe that does not
// block; on uinput EIO or EINVAL) is an OSError with the system's reason:
// the key did not go out, and the caller must know.
TEST(EventDevice, ARefusedWriteIsAnOSError) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    const std::string filler(4096, '\0');
    while (::write(ends[1], filler.data(), filler.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    nix::EventDevice device("uinput Fake Device", ends[1]);
    try {
        device.write_event(nix::EV_KEY, 29, 1);
        FAIL() << "no error";
    } catch (const keyboard::OSError& e) {
        EXPECT_EQ(std::string(e.what()), "[Errno 11] " + std::string(std::strerror(EAGAIN)) + ": 'uinput Fake Device'");
    }
    ::close(ends[0]);
}

TEST(EventDevice, AnOutOfRangeCodeWritesNothing) {
    TempDir dir;
    const std::string path = dir / "out";
    nix_test::write_file(path, "");
    nix::EventDevice device(path);
    EXPECT_THROW(device.write_event(nix::EV_KEY, 65536, 1), keyboard::ValueError);
    EXPECT_EQ(nix_test::read_file(path), "");
}

TEST(EventDevice, ReadingAFileOpenForWritingOnlyFails) {
    TempDir dir;
    const std::string path = dir / "control";
    nix_test::write_file(path, record_bytes(1, 0, nix::EV_KEY, 2, 1));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    nix::EventDevice device("uinput Fake Device", fd);
    EXPECT_THROW(device.read_event(), keyboard::OSError);
    device.write_event(nix::EV_KEY, 5, 1);  // writing goes to the same file
    EXPECT_EQ(records_of(nix_test::read_file(path)).at(0).code, 5);
}

TEST(EventDevice, FirstWritesFromSeveralThreadsStayWhole) {
    TempDir dir;
    const std::string path = dir / "fifo";
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    nix::EventDevice device(path);

    constexpr int threads = 4, per_thread = 50;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) device.write_event(nix::EV_KEY, 100 + t, i % 2);
        });
    for (auto& w : writers) w.join();

    std::string bytes;
    char buffer[4096];
    for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
    ::close(reader);
    const auto records = records_of(bytes);
    ASSERT_EQ(records.size(), 2u * threads * per_thread);
    std::map<int, int> per_code;
    for (std::size_t i = 0; i < records.size(); i += 2) {
        EXPECT_EQ(records[i].type, nix::EV_KEY);
        EXPECT_EQ(records[i + 1].type, nix::EV_SYN) << "a sync record follows every key record";
        ++per_code[records[i].code];
    }
    for (int t = 0; t < threads; ++t) EXPECT_EQ(per_code[100 + t], per_thread);
}

// ---------------------------------------------------------------------------
// AggregatedEventDevice

std::shared_ptr<nix::EventDevice> device_at(const std::string& path) {
    return std::make_shared<nix::EventDevice>(path);
}

// What the device hands out, as (type, code, value, device) without the time.
using Seen = std::tuple<int, int, int, std::string>;
Seen seen_of(const nix::EventTuple& e) { return {e.type, e.code, e.value, e.device}; }
Seen key(int code, int value, const std::string& device) { return {nix::EV_KEY, code, value, device}; }
Seen syn(const std::string& device) { return {nix::EV_SYN, 0, 0, device}; }

std::vector<Seen> read_n(nix::InputDevice& device, std::size_t count) {
    std::vector<Seen> seen;
    while (seen.size() < count) seen.push_back(seen_of(device.read_event()));
    return seen;
}

// Two keyboards behind FIFOs, merged and open for reading.
struct TwoKeyboards {
    TempDir dir;
    Fifo one{dir / "event1"}, two{dir / "event2"};
    Printed printed;
    nix::AggregatedEventDevice merged{{device_at(one.path()), device_at(two.path())}, nullptr, printed.diagnostics()};
    TwoKeyboards() { merged.prepare_reading(); }
};

TEST(AggregatedEventDevice, KeepsTheOrderOfEachDeviceAndTheirPaths) {
    TwoKeyboards k;
    auto& [dir, one, two, printed, merged] = k;
    for (int i = 0; i < 20; ++i) {
        one.send(key_packet(i, 1, i));
        two.send(key_packet(i, 2, i));
    }
    std::map<std::string, std::vector<int>> seen;
    for (int i = 0; i < 80; ++i) {
        const nix::EventTuple e = merged.read_event();
        if (e.type != nix::EV_KEY) continue;
        EXPECT_EQ(e.code, e.device == one.path() ? 1 : 2) << "the path is the reading device's";
        seen[e.device].push_back(e.value);
    }
    std::vector<int> in_order(20);
    for (int i = 0; i < 20; ++i) in_order[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(seen[one.path()], in_order);
    EXPECT_EQ(seen[two.path()], in_order);

    // A device that ends is reported, with why, and its held key (value 19)
    // counts as released; the other goes on.
    one.close();
    two.send(key_packet(99, 2, 0));
    EXPECT_EQ(read_n(merged, 4), (std::vector<Seen>{key(1, 0, one.path()), syn(one.path()), key(2, 0, two.path()),
                                                    syn(two.path())}));
    ASSERT_EQ(printed.err().size(), 1u);
    EXPECT_NE(printed.err()[0].find(one.path()), std::string::npos) << printed.err()[0];
    EXPECT_NE(printed.err()[0].find("OSError"), std::string::npos) << printed.err()[0];
    EXPECT_EQ(merged.reading_paths(), std::vector<std::string>{two.path()});
    EXPECT_TRUE(printed.out().empty());
}

TEST(AggregatedEventDevice, HandsOutWholePacketsOnly) {
    TwoKeyboards k;
    auto& [dir, one, two, printed, merged] = k;
    // A packet cut in the middle, even in the middle of a record, waits for its end.
    const std::string packet = record_bytes(1, 0, nix::EV_KEY, 42, 1) + record_bytes(1, 0, nix::EV_KEY, 30, 1) +
                               record_bytes(1, 0, nix::EV_SYN, 0, 0);
    one.send(packet.substr(0, nix::record_size + 7));
    two.send(key_packet(2, 5, 1));
    EXPECT_EQ(read_n(merged, 2), (std::vector<Seen>{key(5, 1, two.path()), syn(two.path())}));
    one.send(packet.substr(nix::record_size + 7));
    EXPECT_EQ(read_n(merged, 3),
              (std::vector<Seen>{key(42, 1, one.path()), key(30, 1, one.path()), syn(one.path())}));
}

// Reads until the key-down of `marker`; what came before it.
std::vector<Seen> read_until(nix::InputDevice& device, int marker) {
    std::vector<Seen> seen;
    for (;;) {
        const Seen next = seen_of(device.read_event());
        if (next == key(marker, 1, std::get<3>(next))) return seen;
        seen.push_back(next);
    }
}

TEST(AggregatedEventDevice, WithoutAnOutputWritesToItsFirstDevice) {
    TwoKeyboards k;
    auto& [dir, one, two, printed, merged] = k;
    EXPECT_EQ(merged.output(), merged.devices().front());
    merged.write_event(nix::EV_KEY, 30, 1);
    // The first device's FIFO gets the packet, which comes back through its
    // reading as a keyboard's event device hands it back.
    one.send(key_packet(2, 77, 1));
    EXPECT_EQ(read_until(merged, 77), std::vector<Seen>{}) << "the process's own key is not handed out";
}

// A key record and its sync record as the kernel gives them back, the sync
// record with the given value.
std::string packet_with_sync(int code, int value, std::int32_t sync_value) {
    return record_bytes(1, 0, nix::EV_KEY, code, value) + record_bytes(1, 0, nix::EV_SYN, nix::SYN_REPORT, sync_value);
}

// Written to a keyboard's own event device, a key comes back to every reader
// of that device, this process's own included. The packets this process
// wrote are known by their mark and not handed out, nor the kernel's
// repeats of a key only this process holds; the user's keys, and the keys
// of other processes, are.
TEST(AggregatedEventDevice, KeysThisProcessWroteToAKeyboardAreNotHandedOutAgain) {
    const std::int32_t other_mark = nix::own_packet_mark() ^ 0x10;  // another process of this library
    struct Case {
        const char* what;
        std::function<void(nix::AggregatedEventDevice&, Fifo&)> keys;
        std::vector<std::tuple<int, int, int>> handed_out;  // (type, code, value)
    };
    const auto write = [](nix::AggregatedEventDevice& merged, int code, int value) {
        merged.write_event(nix::EV_KEY, code, value);
    };
    const Case cases[] = {
        {"a key this process sends",
         [&](auto& merged, Fifo&) {
             write(merged, 30, 1);
             write(merged, 30, 0);
         },
         {}},
        {"a key another process of this library sends",
         [&](auto&, Fifo& one) { one.send(packet_with_sync(30, 1, other_mark) + packet_with_sync(30, 0, other_mark)); },
         {{nix::EV_KEY, 30, 1}, {nix::EV_SYN, 0, other_mark}, {nix::EV_KEY, 30, 0}, {nix::EV_SYN, 0, other_mark}}},
        {"the kernel repeats a key this process holds",
         [&](auto& merged, Fifo& one) {
             write(merged, 30, 1);
             one.send(packet_with_sync(30, 2, 1) + packet_with_sync(30, 2, 1));
             write(merged, 30, 0);
         },
         {}},
        {"the kernel repeats a key the user holds",
         [&](auto&, Fifo& one) { one.send(key_packet(1, 30, 1) + packet_with_sync(30, 2, 1) + key_packet(1, 30, 0)); },
         {{nix::EV_KEY, 30, 1}, {nix::EV_SYN, 0, 0}, {nix::EV_KEY, 30, 2}, {nix::EV_SYN, 0, 1}, {nix::EV_KEY, 30, 0},
          {nix::EV_SYN, 0, 0}}},
        {"this process releases a key the user holds: the kernel takes it up",
         [&](auto& merged, Fifo& one) {
             one.send(key_packet(1, 30, 1));
             write(merged, 30, 0);
         },
         {{nix::EV_KEY, 30, 1}, {nix::EV_SYN, 0, 0}, {nix::EV_KEY, 30, 0}, {nix::EV_SYN, 0, 0}}},
        {"the user releases a key this process pressed",
         [&](auto& merged, Fifo& one) {
             write(merged, 30, 1);
             one.send(key_packet(1, 30, 0) + packet_with_sync(31, 1, 0) + packet_with_sync(31, 2, 1) +
                      key_packet(1, 31, 0));
         },
         {{nix::EV_KEY, 30, 0}, {nix::EV_SYN, 0, 0}, {nix::EV_KEY, 31, 1}, {nix::EV_SYN, 0, 0}, {nix::EV_KEY, 31, 2},
          {nix::EV_SYN, 0, 1}, {nix::EV_KEY, 31, 0}, {nix::EV_SYN, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TwoKeyboards k;
        c.keys(k.merged, k.one);
        k.one.send(key_packet(2, 77, 1));
        std::vector<std::tuple<int, int, int>> handed_out;
        for (const Seen& seen : read_until(k.merged, 77)) {
            EXPECT_EQ(std::get<3>(seen), k.one.path());
            handed_out.emplace_back(std::get<0>(seen), std::get<1>(seen), std::get<2>(seen));
        }
        EXPECT_EQ(handed_out, c.handed_out);
    }
}

// After dropped records, a key that this process holds down on the device
// is not reported as the user's.
TEST(AggregatedEventDevice, AfterDroppedRecordsTheKeysThisProcessHoldsAreNotTheUsers) {
    TempDir dir;
    Fifo one(dir / "event1");
    FakeEvdev evdev;
    evdev.keys_down[one.path()] = {40, 34};
    nix::ReadingOptions options;
    Printed printed;
    options.diagnostics = printed.diagnostics();
    options.ioctl = evdev.ioctl();
    nix::AggregatedEventDevice merged({device_at(one.path())}, nullptr, options);
    merged.prepare_reading();
    merged.write_event(nix::EV_KEY, 40, 1);
    one.send(key_packet(1, 33, 1) + record_bytes(3, 0, nix::EV_SYN, nix::SYN_DROPPED, 0));
    EXPECT_EQ(read_n(merged, 5), (std::vector<Seen>{key(33, 1, one.path()), syn(one.path()), key(33, 0, one.path()),
                                                     key(34, 1, one.path()), syn(one.path())}));
    merged.write_event(nix::EV_KEY, 40, 0);
    one.send(key_packet(5, 77, 1));
    EXPECT_EQ(read_until(merged, 77), std::vector<Seen>{});
}

TEST(AggregatedEventDevice, WithAnOutputWritesOnlyThere) {
    TempDir dir;
    Fifo one(dir / "event1");
    const std::string out_path = dir / "out";
    nix_test::write_file(out_path, "");
    Printed printed;
    auto output = device_at(out_path);
    nix::AggregatedEventDevice merged({device_at(one.path())}, output, printed.diagnostics());
    merged.prepare_reading();
    merged.write_event(nix::EV_KEY, 30, 1);
    // Had the write gone to the input device, it would come before the marker.
    one.send(key_packet(1, 77, 1));
    EXPECT_EQ(merged.read_event().code, 77);
    const auto written = records_of(nix_test::read_file(out_path));
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].code, 30);
}

TEST(AggregatedEventDevice, AMissingDeviceIsReportedAndTheOthersAreRead) {
    TempDir dir;
    Fifo good(dir / "event2");
    Printed printed;
    nix::AggregatedEventDevice merged({device_at(dir / "event1"), device_at(good.path())}, nullptr,
                                      printed.diagnostics());
    merged.prepare_reading();
    ASSERT_EQ(printed.err().size(), 1u);
    EXPECT_NE(printed.err()[0].find("[Errno 2] No such file or directory"), std::string::npos) << printed.err()[0];
    good.send(key_packet(1, 5, 1));
    EXPECT_EQ(merged.read_event().device, good.path());
}

TEST(AggregatedEventDevice, NoReadableDeviceFailsAtOnceWithTheReason) {
    TempDir dir;
    Printed printed;
    nix::AggregatedEventDevice merged({device_at(dir / "event1"), device_at(dir / "event2")}, nullptr,
                                      printed.diagnostics());
    try {
        merged.prepare_reading();
        FAIL() << "no error";
    } catch (const keyboard::OSError& e) {
        EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" + dir / "event1" + "'");
    }
}

// Runs the scope with the effective user id of "nobody" when the tests run as
// root (root would be let in anyway); otherwise as the user it is.
class UnprivilegedScope {
public:
    UnprivilegedScope() {
        if (::geteuid() == 0) switched_ = ::seteuid(65534) == 0;
    }
    ~UnprivilegedScope() {
        if (switched_) (void)::seteuid(0);
    }
    UnprivilegedScope(const UnprivilegedScope&) = delete;
    UnprivilegedScope& operator=(const UnprivilegedScope&) = delete;

private:
    bool switched_ = false;
};

TEST(AggregatedEventDevice, ADeviceWithoutReadPermissionIsReportedAndSkipped) {
    TempDir dir;
    const std::string locked = dir / "event4";
    nix_test::write_file(locked, key_packet(1, 1, 1));
    ASSERT_EQ(::chmod(locked.c_str(), 0200), 0);
    Fifo readable(dir / "event5");
    ASSERT_EQ(::chmod(readable.path().c_str(), 0666), 0);
    Printed printed;
    {
        UnprivilegedScope unprivileged;
        nix::AggregatedEventDevice merged({device_at(locked), device_at(readable.path())}, nullptr,
                                          printed.diagnostics());
        merged.prepare_reading();
        readable.send(key_packet(2, 6, 1));
        EXPECT_EQ(merged.read_event().device, readable.path());
        EXPECT_EQ(merged.reading_paths(), std::vector<std::string>{readable.path()});
    }
    EXPECT_EQ(printed.out(),
              std::vector<std::string>{"Permission denied (" + locked + "). You must be sudo to access global events."});
    EXPECT_TRUE(printed.err().empty()) << "a refused device is only reported on standard output";
}

// Records the kernel threw away: the packet under way and whatever came after
// the mark in the same read are dropped; the device's key state then says
// what changed, against the keys this device reported down.
TEST(AggregatedEventDevice, AfterDroppedRecordsTheKeyStateOfTheDeviceCounts) {
    struct Case {
        const char* what;
        std::optional<std::vector<int>> keys_down;  // nothing: the state cannot be asked
        std::vector<std::pair<int, int>> reported;  // (code, value) of the key records after the mark
    };
    const Case cases[] = {
        {"a key came up, another went down", std::vector<int>{31, 34}, {{30, 0}, {34, 1}}},
        {"nothing changed", std::vector<int>{30, 31}, {}},
        {"no state to ask: every held key counts as up", std::nullopt, {{30, 0}, {31, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Fifo one(dir / "event1");
        FakeEvdev evdev;
        if (c.keys_down) evdev.keys_down[one.path()] = *c.keys_down;
        nix::ReadingOptions options;
        Printed printed;
        options.diagnostics = printed.diagnostics();
        options.ioctl = evdev.ioctl();
        nix::AggregatedEventDevice merged({device_at(one.path())}, nullptr, options);
        merged.prepare_reading();
        // Held: 30 and 31. Then a packet cut short by the mark, the mark, and
        // a packet that the state already holds; all in one read.
        one.send(key_packet(1, 30, 1) + key_packet(2, 31, 1) + record_bytes(3, 0, nix::EV_KEY, 32, 1) +
                 record_bytes(3, 0, nix::EV_SYN, nix::SYN_DROPPED, 0) + key_packet(4, 33, 1));
        std::vector<Seen> expected{key(30, 1, one.path()), syn(one.path()), key(31, 1, one.path()), syn(one.path())};
        for (const auto& [code, value] : c.reported) expected.push_back(key(code, value, one.path()));
        if (!c.reported.empty()) expected.push_back(syn(one.path()));
        EXPECT_EQ(read_n(merged, expected.size()), expected);
        // A later read is not dropped.
        one.send(key_packet(5, 50, 1));
        EXPECT_EQ(read_n(merged, 2), (std::vector<Seen>{key(50, 1, one.path()), syn(one.path())}));
        EXPECT_EQ(evdev.key_state_requests.load(), c.keys_down ? 1 : 0);
    }
}

TEST(AggregatedEventDevice, ADeviceThatGoesAwayReportsItsHeldKeysReleased) {
    TwoKeyboards k;
    auto& [dir, one, two, printed, merged] = k;
    one.send(key_packet(1, 42, 1) + key_packet(1, 30, 1) + key_packet(2, 30, 2) + key_packet(3, 42, 0) +
             key_packet(4, 44, 1));
    EXPECT_EQ(read_n(merged, 10).size(), 10u);
    one.close();
    // Still down on it: 30 (repeated, not released) and 44.
    const auto after = read_n(merged, 3);
    EXPECT_EQ(after, (std::vector<Seen>{key(30, 0, one.path()), key(44, 0, one.path()), syn(one.path())}));
    EXPECT_EQ(merged.reading_paths(), std::vector<std::string>{two.path()});
}

TEST(AggregatedEventDevice, TheOwnVirtualKeyboardIsNotReadButOthersWithItsNameAre) {
    TempDir dir;
    Fifo own(dir / "event1"), other(dir / "event2");
    FakeEvdev evdev;
    evdev.phys[own.path()] = "keyboard-library/1/0";
    evdev.phys[other.path()] = "keyboard-library/2/0";  // the virtual keyboard of another process
    nix::ReadingOptions options;
    Printed printed;
    options.diagnostics = printed.diagnostics();
    options.ioctl = evdev.ioctl();
    options.own_phys = "keyboard-library/1/0";
    nix::AggregatedEventDevice merged({device_at(own.path()), device_at(other.path())}, nullptr, options);
    merged.prepare_reading();
    EXPECT_EQ(merged.reading_paths(), std::vector<std::string>{other.path()});
    other.send(key_packet(1, 30, 1));
    EXPECT_EQ(read_n(merged, 2), (std::vector<Seen>{key(30, 1, other.path()), syn(other.path())}));

    // Only its own keyboard to read: nothing to hear, said at once.
    nix::AggregatedEventDevice alone({device_at(own.path())}, nullptr, options);
    EXPECT_THROW(alone.prepare_reading(), keyboard::OSError);
}

TEST(AggregatedEventDevice, KeyboardsThatComeAreReadAndOneThatComesBackIsReadAgain) {
    TempDir dir;
    std::filesystem::create_directory(dir / "input");
    auto first = std::make_unique<Fifo>(dir / "input/event1");
    nix::ReadingOptions options;
    Printed printed;
    options.diagnostics = printed.diagnostics();
    options.watch_folder = dir / "input";
    options.discover = [&dir] {
        std::vector<std::string> paths;
        for (const auto& entry : std::filesystem::directory_iterator(dir / "input"))
            if (entry.path().filename().string().starts_with("event")) paths.push_back(entry.path().string());
        std::sort(paths.begin(), paths.end());
        return paths;
    };
    nix::AggregatedEventDevice merged({device_at(first->path())}, nullptr, options);
    merged.prepare_reading();

    // A keyboard plugged in while listening: its writer waits until the
    // reading side has opened it, so it runs beside the reading.
    std::thread plug([&] {
        Fifo second(dir / "input/event2");
        second.send(key_packet(1, 31, 1) + key_packet(2, 31, 0));
        second.close();
    });
    EXPECT_EQ(read_n(merged, 4), (std::vector<Seen>{key(31, 1, dir / "input/event2"), syn(dir / "input/event2"),
                                                    key(31, 0, dir / "input/event2"), syn(dir / "input/event2")}));
    plug.join();

    // The first one goes (with a key down) and comes back under its path.
    first->send(key_packet(3, 30, 1));
    EXPECT_EQ(read_n(merged, 2).front(), key(30, 1, dir / "input/event1"));
    first.reset();  // closed and removed
    EXPECT_EQ(read_n(merged, 2).front(), key(30, 0, dir / "input/event1")) << "its held key counts as released";
    std::thread replug([&] {
        Fifo again(dir / "input/event1");
        again.send(key_packet(4, 32, 1));
        again.close();
    });
    EXPECT_EQ(read_n(merged, 2).front(), key(32, 1, dir / "input/event1"));
    replug.join();
}

}  // namespace

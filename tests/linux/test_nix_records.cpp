// Input event records and event devices, on regular files, FIFOs and sockets
// that carry real records.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <map>
#include <thread>

#include "nix_test_support.hpp"
#include "keyboard/keyboard_event.hpp"
#include "nixcommon.hpp"

namespace {

namespace nix = keyboard::detail::nix;
using nix_test::Fifo;
using nix_test::Printed;
using nix_test::record_bytes;
using nix_test::records_of;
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

TEST(AggregatedEventDevice, KeepsTheOrderOfEachDeviceAndTheirPaths) {
    TempDir dir;
    Fifo one(dir / "event1"), two(dir / "event2");
    Printed printed;
    nix::AggregatedEventDevice merged({device_at(one.path()), device_at(two.path())}, nullptr,
                                      printed.diagnostics());
    for (int i = 0; i < 20; ++i) {
        one.send(record_bytes(i, 0, nix::EV_KEY, 1, i));
        two.send(record_bytes(i, 0, nix::EV_KEY, 2, i));
    }
    std::map<std::string, std::vector<int>> seen;
    for (int i = 0; i < 40; ++i) {
        const nix::EventTuple e = merged.read_event();
        EXPECT_EQ(e.code, e.device == one.path() ? 1 : 2) << "the path is the reading device's";
        seen[e.device].push_back(e.value);
    }
    std::vector<int> in_order(20);
    for (int i = 0; i < 20; ++i) in_order[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(seen[one.path()], in_order);
    EXPECT_EQ(seen[two.path()], in_order);

    // A device that ends stops its reader, which says why; the other goes on.
    one.close();
    ASSERT_TRUE(printed.wait_err(1));
    EXPECT_NE(printed.err()[0].find(one.path()), std::string::npos) << printed.err()[0];
    EXPECT_NE(printed.err()[0].find("OSError"), std::string::npos) << printed.err()[0];
    two.send(record_bytes(99, 0, nix::EV_KEY, 2, 99));
    EXPECT_EQ(merged.read_event().value, 99);
    EXPECT_TRUE(printed.out().empty());
    two.close();
    ASSERT_TRUE(printed.wait_err(2));
}

TEST(AggregatedEventDevice, WithoutAnOutputWritesToItsFirstDevice) {
    TempDir dir;
    Fifo one(dir / "event1"), two(dir / "event2");
    Printed printed;
    nix::AggregatedEventDevice merged({device_at(one.path()), device_at(two.path())}, nullptr,
                                      printed.diagnostics());
    EXPECT_EQ(merged.output(), merged.devices().front());
    one.open_writer();  // lets the reader's open finish
    two.open_writer();
    merged.write_event(nix::EV_KEY, 30, 1);
    // What is written to the first device's FIFO comes back through its reader.
    const nix::EventTuple key = merged.read_event();
    EXPECT_EQ(key.device, one.path());
    EXPECT_EQ(key.type, nix::EV_KEY);
    EXPECT_EQ(key.code, 30);
    EXPECT_EQ(merged.read_event().type, nix::EV_SYN);
    one.close();
    two.close();
    ASSERT_TRUE(printed.wait_err(1));
}

TEST(AggregatedEventDevice, WithAnOutputWritesOnlyThere) {
    TempDir dir;
    Fifo one(dir / "event1");
    const std::string out_path = dir / "out";
    nix_test::write_file(out_path, "");
    Printed printed;
    auto output = device_at(out_path);
    nix::AggregatedEventDevice merged({device_at(one.path())}, output, printed.diagnostics());
    one.open_writer();
    merged.write_event(nix::EV_KEY, 30, 1);
    // Had the write gone to the input device, it would come before the marker.
    one.send(record_bytes(1, 0, nix::EV_KEY, 77, 1));
    EXPECT_EQ(merged.read_event().code, 77);
    const auto written = records_of(nix_test::read_file(out_path));
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].code, 30);
    one.close();
    ASSERT_TRUE(printed.wait_err(1));
}

TEST(AggregatedEventDevice, AMissingDeviceEndsOnlyItsReader) {
    TempDir dir;
    Fifo good(dir / "event2");
    Printed printed;
    nix::AggregatedEventDevice merged({device_at(dir / "event1"), device_at(good.path())}, nullptr,
                                      printed.diagnostics());
    ASSERT_TRUE(printed.wait_err(1));
    EXPECT_NE(printed.err()[0].find("[Errno 2] No such file or directory"), std::string::npos) << printed.err()[0];
    good.send(record_bytes(1, 0, nix::EV_KEY, 5, 1));
    EXPECT_EQ(merged.read_event().device, good.path());
    good.close();
    ASSERT_TRUE(printed.wait_err(2));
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
    nix_test::write_file(locked, record_bytes(1, 0, nix::EV_KEY, 1, 1));
    ASSERT_EQ(::chmod(locked.c_str(), 0200), 0);
    Fifo readable(dir / "event5");
    ASSERT_EQ(::chmod(readable.path().c_str(), 0666), 0);
    Printed printed;
    {
        UnprivilegedScope unprivileged;
        nix::AggregatedEventDevice merged({device_at(locked), device_at(readable.path())}, nullptr,
                                          printed.diagnostics());
        ASSERT_TRUE(printed.wait_out(1));
        readable.send(record_bytes(2, 0, nix::EV_KEY, 6, 1));
        EXPECT_EQ(merged.read_event().device, readable.path());
    }
    EXPECT_EQ(printed.out(),
              std::vector<std::string>{"Permission denied (" + locked + "). You must be sudo to access global events."});
    EXPECT_TRUE(printed.err().empty()) << "the denied reader ends quietly";
    readable.close();
    ASSERT_TRUE(printed.wait_err(1));
}

}  // namespace

// The lowest layer of the Linux keyboard backend: the kernel's input event
// records, event device files, several devices merged into one stream, the
// search for keyboard devices and the virtual output keyboard made through
// uinput. Nothing here knows key names: it moves numbers.
//
// Internal: the backend (backends/linux/backend) uses it; tests call its functions directly.
#pragma once

#include <sys/types.h>

#include <array>
#include <deque>
#include <exception>
#include <set>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keyboard/errors.hpp"

namespace keyboard::detail::nix {

// ---------------------------------------------------------------------------
// The input event record (struct input_event). The kernel's headers are
// read by devices.cpp alone: their macros (KEY_DOWN, KEY_UP, ...) would take
// the names of the library's own constants. The numbers here are checked
// against them there, and records are packed and unpacked through the
// kernel's own struct, in the machine's byte order and alignment.

constexpr int EV_SYN = 0;
constexpr int EV_KEY = 1;

// A record's fields, whatever the kernel's layout of them.
struct InputRecord {
    long seconds = 0;
    long microseconds = 0;
    std::uint16_t type = 0;
    std::uint16_t code = 0;
    std::int32_t value = 0;
};

// The size of struct input_event: two native longs of time, then type, code
// and value (devices.cpp checks it against the kernel's).
constexpr std::size_t record_size = 2 * sizeof(long) + 8;
using RecordBytes = std::array<unsigned char, record_size>;

RecordBytes pack_record(const InputRecord& record);
InputRecord unpack_record(const RecordBytes& bytes);

// A wall-clock time split into whole seconds and microseconds, truncating:
// 12.9999996 gives 12 s and 999999 us, never 13 s and 0 us.
struct SplitTime {
    long seconds = 0;
    long microseconds = 0;
    friend bool operator==(const SplitTime&, const SplitTime&) = default;
};
SplitTime split_time(double time);

// What every read gives: the record's time in seconds with fractions, its
// three numbers, and the path of the device that read it.
struct EventTuple {
    double time = 0;
    int type = 0;
    int code = 0;
    int value = 0;
    std::string device;
    friend bool operator==(const EventTuple&, const EventTuple&) = default;
};

// The key record and its synchronisation record, both with the given time,
// as the one block that write_event sends; the synchronisation record carries
// `sync_value`. Throws ValueError when a number does not fit its field.
std::array<unsigned char, 2 * record_size> pack_event_block(int type, int code, int value, double time,
                                                            std::int32_t sync_value = 0);

// The value of the synchronisation record that ends every packet this
// process writes to a keyboard's own event device (where there is no virtual
// keyboard). The kernel hands such a packet back to every reader of the
// device, this process's own included, with the value as written: by it the
// reader knows the keys this process sent itself. A tag in the high bits and
// the process id: never 0, nor the 1 of the records the kernel adds itself.
std::int32_t own_packet_mark() noexcept;

// ---------------------------------------------------------------------------
// Errors of this layer beyond the library's own kinds.

// A failed check: no keyboard device and no virtual output keyboard (public,
// in keyboard/errors.hpp).
using keyboard::AssertionError;

// An open refused for lack of rights (EACCES). Reader threads end quietly on it.
class PermissionError : public OSError {
public:
    using OSError::OSError;
    const char* kind() const noexcept override { return "PermissionError"; }
};

// "[Errno 2] No such file or directory: '/dev/input/event3'"; EACCES gives a
// PermissionError.
[[noreturn]] void throw_os_error(int error_number, const std::string& path);

// Appends what is left to read from a file to `text`, up to its end; 0, or
// the errno of the read that failed.
int read_to_end(int fd, std::string& text);

// Where this layer prints: the permission line on standard output, warnings
// and the errors that end a reader thread on standard error. Tests catch them.
struct Diagnostics {
    std::function<void(const std::string& line)> out;
    std::function<void(const std::string& line)> err;
    static Diagnostics standard();
};

// ---------------------------------------------------------------------------
// Devices. Both kinds offer read_event and write_event; the backend uses
// nothing else of them but prepare_reading.

// The highest key code the kernel knows (KEY_MAX; checked in devices.cpp).
constexpr int highest_key_code = 0x2ff;
// The synchronisation codes: the end of one packet of records, and the
// record that says the kernel dropped records because nobody read them.
constexpr int SYN_REPORT = 0;
constexpr int SYN_DROPPED = 3;

// The request that a device or control file is given: ioctl(fd, request,
// argument); pointers are passed as the integer argument.
using IoctlCall = std::function<int(int fd, unsigned long request, unsigned long argument)>;
IoctlCall system_ioctl();

// The keys a device reports as down now (EVIOCGKEY), as one flag per key
// code up to highest_key_code; nothing when the file is no event device.
std::optional<std::vector<bool>> query_key_state(int fd, const IoctlCall& ioctl);
// The device's physical place text (EVIOCGPHYS); empty when it has none or
// the file is no event device.
std::string query_phys(int fd, const IoctlCall& ioctl);

class InputDevice {
public:
    virtual ~InputDevice() = default;
    // Opens what events are read from, so that a device that cannot be read
    // fails here, at once, with the reason; later calls return at once.
    virtual void prepare_reading() {}
    // The next record, waiting for it.
    virtual EventTuple read_event() = 0;
    // One record and its synchronisation record, stamped now.
    virtual void write_event(int type, int code, int value) = 0;
};

// One device file. Its files are opened on first use: for reading by the
// first read, for writing by the first write (which also registers an exit
// hook that closes it). The openings are guarded, so two threads that write
// first at once open the file once.
class EventDevice : public InputDevice {
public:
    explicit EventDevice(std::string path);
    // A device around one file that is open already (the uinput control file
    // of the virtual output keyboard): it serves for writing, no exit hook is
    // registered for it, and it cannot be read. The device owns it.
    EventDevice(std::string path, int open_file);
    ~EventDevice() override;
    EventDevice(const EventDevice&) = delete;
    EventDevice& operator=(const EventDevice&) = delete;

    const std::string& path() const noexcept { return path_; }
    // The files, opened on first use; failures raise OSError (PermissionError
    // for EACCES) and leave the file unopened. The input file does not block.
    int input_file();
    int output_file();
    // Closes the input file (a device that is gone); the next use opens anew.
    void close_input();
    // Whether this is the virtual output keyboard's control file.
    bool is_control_file() const noexcept { return shared_file_; }

    // Fails for the virtual output keyboard, which gives no events.
    void prepare_reading() override;
    // One record, waiting until a whole one is there.
    EventTuple read_event() override;
    // Fails with OSError, writing nothing, when the output is an event
    // device that does not have this key (the kernel would drop the record
    // without a word), and with OSError when the system refuses the write.
    // A packet written to an event device ends with own_packet_mark().
    void write_event(int type, int code, int value) override;
    // As write_event, with a given time stamp.
    void write_event_at(int type, int code, int value, double time);

private:
    void check_key_is_known(int fd, int code);

    const std::string path_;
    std::mutex open_lock_;
    int input_ = -1;
    int output_ = -1;
    bool shared_file_ = false;  // input_ and output_ are one file
    std::optional<std::optional<std::vector<bool>>> output_keys_;  // asked once; guarded by open_lock_
};

// How an AggregatedEventDevice reads beyond its first devices.
struct ReadingOptions {
    Diagnostics diagnostics = Diagnostics::standard();
    // EVIOCGKEY after dropped records, EVIOCGPHYS to know the own device.
    IoctlCall ioctl = system_ioctl();
    // The physical place text of this process's own virtual output keyboard:
    // a device with it is not read, so keys this process injects are never
    // reported back. Empty: every device is read.
    std::string own_phys;
    // A folder to watch for devices that come (the input device folder), and
    // how to list the device paths there are now. Empty: no new devices.
    std::string watch_folder;
    std::function<std::vector<std::string>()> discover;
};

// Several devices read at once by the one thread that asks for events: it
// waits on all of them together, reads many records per call and hands out
// whole packets (up to a SYN_REPORT). When the kernel reports dropped
// records, the device's real key state is read and what changed is reported
// as key records. A device that goes away reports its held keys released;
// devices that come are read from then on. Writes go to one output device on
// the caller's thread.
//
// The packets this process wrote to a device it reads (own_packet_mark())
// are not handed out, nor the kernel's repeats of a key that only this
// process holds down there, nor such a key in the state after dropped
// records. One exception: when this process releases a key that the device
// reported down, the kernel takes that key up, and the device will not
// report the user's own release of it; that key-up is handed out.
class AggregatedEventDevice : public InputDevice {
public:
    // devices: not empty. Without an output device the first device is the
    // output. Opens nothing yet.
    AggregatedEventDevice(std::vector<std::shared_ptr<EventDevice>> devices,
                          std::shared_ptr<EventDevice> output = nullptr,
                          Diagnostics diagnostics = Diagnostics::standard());
    AggregatedEventDevice(std::vector<std::shared_ptr<EventDevice>> devices, std::shared_ptr<EventDevice> output,
                          ReadingOptions options);
    ~AggregatedEventDevice() override;

    const std::vector<std::shared_ptr<EventDevice>>& devices() const noexcept { return devices_; }
    const std::shared_ptr<EventDevice>& output() const noexcept { return output_; }

    // Opens every device (printing the permission line for those refused);
    // fails with the error of the first one when none can be read. Reading
    // thread only, like read_event.
    void prepare_reading() override;
    // The oldest record not yet handed out, waiting without limit.
    EventTuple read_event() override;
    void write_event(int type, int code, int value) override;

    // The paths now being read. Reading thread only.
    std::vector<std::string> reading_paths() const;

private:
    struct Source;
    bool open_source(const std::shared_ptr<EventDevice>& device, std::exception_ptr* failure);
    // Waits up to timeout_ms (-1: without limit) for devices to read.
    void wait_and_read(int timeout_ms);
    // False when the source is gone.
    bool read_source(Source& source);
    void take_records(Source& source, const InputRecord* records, std::size_t count);
    void deliver(Source& source, const std::vector<InputRecord>& packet);
    void take_own(Source& source, const std::vector<InputRecord>& packet);
    void resync(Source& source);
    void release_held(Source& source);
    void rediscover();

    std::vector<std::shared_ptr<EventDevice>> devices_;
    std::shared_ptr<EventDevice> output_;
    ReadingOptions options_;
    bool prepared_ = false;
    std::vector<std::unique_ptr<Source>> sources_;
    std::set<std::string> own_paths_;
    std::set<std::string> reported_paths_;  // why a device cannot be read is printed once per path
    std::deque<EventTuple> ready_;
    int watch_ = -1;
};

// ---------------------------------------------------------------------------
// Discovery and the virtual output keyboard.

// Where discovery looks; tests point it into a folder of their own.
struct DevicePlaces {
    std::string uinput = "/dev/uinput";
    std::string proc_devices = "/proc/bus/input/devices";
    std::string input_folder = "/dev/input";    // holds by-id and by-path
    std::string event_prefix = "/dev/input/event";
};

// The uinput requests that make the virtual output keyboard (UI_SET_EVBIT,
// UI_SET_KEYBIT, UI_SET_PHYS, UI_DEV_CREATE), as the kernel's headers define
// them for this machine.
extern const unsigned long ui_set_evbit;
extern const unsigned long ui_set_keybit;
extern const unsigned long ui_set_phys;
extern const unsigned long ui_dev_create;
// The size of its setup record (struct uinput_user_dev; checked in devices.cpp).
constexpr std::size_t uinput_user_dev_size = 1116;
constexpr std::string_view virtual_keyboard_name = "Virtual Keyboard";
constexpr std::string_view fake_device_path = "uinput Fake Device";
// The message of the AssertionError when there is no keyboard and no
// virtual output keyboard, and of the OSError when the virtual keyboard is
// all there is to read.
extern const char* const no_keyboard_and_no_uinput_message;
extern const char* const only_virtual_keyboard_message;

// The setup record (uinput_user_dev) of the virtual output keyboard.
std::array<unsigned char, uinput_user_dev_size> uinput_setup_record();

// Fails with ImportError "You must be root to use this library on linux."
// unless the effective user id is 0.
void ensure_root(uid_t effective_uid);
void ensure_root();

// Creates the virtual output keyboard, with every key code up to
// highest_key_code and the physical place text `phys` (none when empty), and
// returns its control file, open for writing. OSError "No uinput module
// found." without the control path; any failing open, request or write
// raises OSError and closes the file.
int make_uinput(const std::string& uinput_path = "/dev/uinput", const IoctlCall& ioctl = system_ioctl(),
                const std::string& phys = {});
// A physical place text that no other virtual keyboard has: this process's
// id and a count of the keyboards it made.
std::string new_virtual_keyboard_phys();

// The event device paths of the devices in a /proc/bus/input/devices text
// whose handlers text holds type_name, in the text's order. An entry with an
// empty name, or whose handlers name no event device, gives nothing.
std::vector<std::string> parse_proc_devices(std::string_view text, std::string_view type_name,
                                            std::string_view event_prefix = "/dev/input/event");
std::vector<std::shared_ptr<EventDevice>> list_devices_from_proc(std::string_view type_name,
                                                                 const DevicePlaces& places = {});
// Links named "*-event-<suffix>" in <input_folder>/by-id (by_id) or by-path,
// in the folder's own order; a missing folder gives none.
std::vector<std::shared_ptr<EventDevice>> list_devices_from_by_id(std::string_view name_suffix, bool by_id = true,
                                                                  const DevicePlaces& places = {});

// The one device the backend reads and writes: the devices of the first
// source that has any (the kernel's list, then by-id, then by-path) merged,
// writing to the virtual output keyboard when one could be made and never
// reading it, and watching the input folder for keyboards that come later
// (found again through the same source); the virtual output keyboard alone
// when no device was found; AssertionError, with what is missing, when there
// is neither.
std::shared_ptr<InputDevice> aggregate_devices(std::string_view type_name, const DevicePlaces& places = {},
                                               const IoctlCall& ioctl = system_ioctl(),
                                               Diagnostics diagnostics = Diagnostics::standard());

}  // namespace keyboard::detail::nix

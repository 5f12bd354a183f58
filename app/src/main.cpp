// camera_rotation.exe: reads ./config.json, prints the help text, starts the
// camera-turning and mouse-wheel workers, registers the seven hotkeys and then
// waits for hotkeys for the rest of the process's life.
#include <windows.h>

#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <variant>

#include "camera_worker.hpp"
#include "config.hpp"
#include "console_control.hpp"
#include "console.hpp"
#include "distinct_hotkeys.hpp"
#include "errors.hpp"
#include "held_hotkeys.hpp"
#include "hotkey_registration.hpp"
#include "help_text.hpp"
#include "key_injection.hpp"
#include "keyboard/keyboard.hpp"
#include "seam.hpp"
#include "wheel_worker.hpp"

namespace {

// Ctrl+C, Ctrl+Break and closing the console end the tool with status 0; a
// numeric-keypad key that a step holds at that moment is released first.
BOOL WINAPI on_console_control(DWORD type) { return camera::console_control(type) ? TRUE : FALSE; }

[[noreturn]] void fail(const std::exception& error) {
    camera::console().error_line(camera::describe(error));
    camera::end_process(1);
}

}  // namespace

int main() {
    camera::Output& output = camera::console();

    std::optional<camera::Config> config;
    try {
        config = camera::load_config("./config.json");
        camera::refuse_shared_hotkeys(*config, camera::library_combinations);
    } catch (const std::exception& error) {
        fail(error);
    }

    // Never destroyed: the process ends only through end_process.
    static camera::KeyInjector keys(camera::system_seam());
    static camera::CameraWorker camera_worker(camera::system_seam(), output, keys, config->left_right_num);
    static camera::MouseWheelWorker wheel_worker(camera::system_seam(), output, config->mouse_wheel_array);

    for (const std::string& line : camera::help_text(*config)) output.line(line);

    static camera::ConsoleControl control(keys, [](int status) { camera::end_process(status); });
    camera::install_console_control(&control);
    SetConsoleCtrlHandler(on_console_control, TRUE);

    std::thread t1([] { camera_worker.thread_func_loop_check(); });
    std::thread t2([] { wheel_worker.thread_func_mw_start_control(); });
    t1.detach();
    t2.detach();

    static camera::HeldHotkeys held;
    try {
        camera::register_hotkeys(*config, held, [](std::size_t role, const std::string& tag, bool repeat) {
            if (camera::hotkey_roles[role].callback == camera::Callback::rotation) {
                camera_worker.resp_hot_key(tag, repeat);
            } else {
                wheel_worker.resp_hot_key_mw_start(tag, repeat);
            }
        });
    } catch (const std::exception& error) {
        fail(error);
    }

    for (;;) keyboard::wait();
}

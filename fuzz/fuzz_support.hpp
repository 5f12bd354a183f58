// What the fuzz targets share: the Linux backend over the captured keymap
// dump (names resolve as on a real system, nothing is opened or injected),
// and a stop that libFuzzer reports as a finding.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "keyboard/keyboard.hpp"
#include "core/library.hpp"
#include "backends/linux/backend.hpp"

namespace keyboard::fuzz {

// Stops the run: a property of the output does not hold.
[[noreturn]] inline void broken(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "property broken: %s %s\n", what, detail.c_str());
    std::abort();
}

inline std::string sample(const char* file) {
    std::ifstream in(std::string(KEYBOARD_FUZZ_SAMPLES) + "/" + file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A Linux backend whose key tables come from the captured dumpkeys output;
// injected keys go nowhere.
inline std::shared_ptr<detail::nix::LinuxBackend> sample_linux_backend() {
    struct Nowhere : detail::nix::InputDevice {
        detail::nix::EventTuple read_event() override { throw OSError("no events"); }
        void write_event(int, int, int) override {}
    };
    detail::nix::LinuxSystem system;
    system.effective_uid = [] { return uid_t{0}; };
    system.open_devices = [] { return std::make_shared<Nowhere>(); };
    system.run_program = [keys = sample("dumpkeys-keys-only.txt"),
                          long_info = sample("dumpkeys-long-info.txt")](const std::vector<std::string>& argv) {
        return argv.at(1) == "--keys-only" ? keys : long_info;
    };
    return std::make_shared<detail::nix::LinuxBackend>(std::move(system));
}

// Loads the library once on that backend; the tables are built at once.
inline detail::nix::LinuxBackend& load_sample_library() {
    static detail::nix::LinuxBackend& backend = *[] {
        auto made = sample_linux_backend();
        made->build_tables();
        detail::load_with_backend(made);
        return made.get();
    }();
    return backend;
}

}  // namespace keyboard::fuzz

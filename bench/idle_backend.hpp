// A backend for the benchmarks: its event loop idles (the benchmark calls the
// listener itself), letters are scan codes 100 to 125, "left ctrl" is 29 and
// "k<n>" is 1000 + n.
#pragma once

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "keyboard/backend.hpp"

namespace bench {

// The scan code of a name, 0 for a name the backend does not know.
inline int code_of(std::string_view name) {
    if (name.size() == 1 && name[0] >= 'a' && name[0] <= 'z') return name[0] - 'a' + 100;
    if (name == "left ctrl" || name == "ctrl") return 29;
    if (name == "left shift") return 42;
    if (name.size() > 1 && name[0] == 'k') {
        int n = 0;
        auto [end, error] = std::from_chars(name.data() + 1, name.data() + name.size(), n);
        if (error == std::errc() && end == name.data() + name.size()) return 1000 + n;
    }
    return 0;
}

class IdleBackend : public keyboard::Backend {
public:
    void init() override {}
    void listen(Callback) override {
        std::mutex m;
        std::condition_variable never;
        std::unique_lock lock(m);
        never.wait(lock, [] { return false; });
    }
    keyboard::NamePairs map_name(const std::string& name) override {
        if (const int code = code_of(name); code != 0 && name != "ctrl") return keyboard::NamePairs::of({{code, {}}});
        return keyboard::NamePairs::of({});
    }
    void press(int) override {}
    void release(int) override {}
    void type_unicode(char32_t) override {}
};

}  // namespace bench

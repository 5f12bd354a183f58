// The Windows name-table fill against its own layout calls: the time of a
// whole fill, and the time of the distinct layout calls that a fill makes
// replayed straight to user32, in the same run; the ratio is the cost of the
// fill's own work on top of the system's answers. The fill runs once per
// process, before the first name lookup or the listener's start: what a user
// can notice is its whole time, which is to stay under 3 ms.
//
//   bench_win_fill [rounds]     (default 15; the median of the rounds counts)
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backends/windows/backend.hpp"

namespace {

using namespace keyboard::detail::win;
using Clock = std::chrono::steady_clock;

// One question to the layout, as the fill asked it.
struct Question {
    enum Kind { vk_of_scan, scan_of_vk, unicode, name, character } kind;
    int a = 0, b = 0;
    std::array<BYTE, 256> state{};
};

// Passes every question on to the system's layout and writes it down.
class Recorder final : public Layout {
public:
    int vk_of_scan_code(int code) override {
        asked.push_back({Question::vk_of_scan, code, 0, {}});
        return system_layout()->vk_of_scan_code(code);
    }
    int scan_code_of_vk(int vk) override {
        asked.push_back({Question::scan_of_vk, vk, 0, {}});
        return system_layout()->scan_code_of_vk(vk);
    }
    std::pair<int, std::wstring> to_unicode(int vk, int scan, const std::array<BYTE, 256>& state) override {
        asked.push_back({Question::unicode, vk, scan, state});
        return system_layout()->to_unicode(vk, scan, state);
    }
    std::wstring key_name(MessageForm key) override {
        asked.push_back({Question::name, key.scan, key.extended, {}});
        return system_layout()->key_name(key);
    }
    unsigned vk_to_char(int vk) override {
        asked.push_back({Question::character, vk, 0, {}});
        return system_layout()->vk_to_char(vk);
    }
    std::vector<Question> asked;
};

// The questions straight to user32, the dead-key call included.
long long replay(const std::vector<Question>& questions) {
    long long sink = 0;
    std::array<WCHAR, 32> buffer{};
    for (const Question& q : questions) {
        switch (q.kind) {
            case Question::vk_of_scan: sink += MapVirtualKeyExW(static_cast<UINT>(q.a), MAPVK_VSC_TO_VK_EX, nullptr); break;
            case Question::scan_of_vk: sink += MapVirtualKeyExW(static_cast<UINT>(q.a), MAPVK_VK_TO_VSC_EX, nullptr); break;
            case Question::unicode: {
                const int r = ToUnicode(static_cast<UINT>(q.a), static_cast<UINT>(q.b), q.state.data(), buffer.data(), 32, 0);
                if (r < 0) ToUnicode(static_cast<UINT>(q.a), static_cast<UINT>(q.b), q.state.data(), buffer.data(), 32, 0);
                sink += r;
                break;
            }
            case Question::name:
                sink += GetKeyNameTextW(static_cast<LONG>((q.a << 16) | (q.b << 24)), buffer.data(), 32);
                break;
            case Question::character: sink += MapVirtualKeyW(static_cast<UINT>(q.a), MAPVK_VK_TO_CHAR); break;
        }
    }
    return sink;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;

    auto recorder = std::make_shared<Recorder>();
    auto recorded = std::make_shared<NameTables>(recorder);
    recorded->setup();
    const std::vector<Question> questions = recorder->asked;

    std::vector<double> fills, calls;
    long long sink = 0;
    for (int round = 0; round < rounds; ++round) {
        const auto t0 = Clock::now();
        auto tables = std::make_shared<NameTables>(system_layout());
        tables->setup();
        const auto t1 = Clock::now();
        sink += replay(questions);
        const auto t2 = Clock::now();
        fills.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        calls.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    const double fill = median(fills), bare = median(calls);
    const std::size_t keys = recorded->to_name().size();
    std::printf("name-table fill: %zu name keys, %zu distinct layout calls\n", keys, questions.size());
    std::printf("fill %.2f ms, its layout calls alone %.2f ms (median of %d rounds)\n", fill, bare, rounds);
    std::printf("ratio fill / calls: %.2f\n", fill / bare);
    std::printf("fill once per process under 3 ms: %s\n", fill < 3.0 ? "yes" : "NO");
    return sink == 42 ? 1 : 0;  // keeps the replay from being optimised away
}

#include "distinct_hotkeys.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>

#include "errors.hpp"

namespace camera {

namespace {

using Step = std::set<std::vector<int>>;

std::optional<std::vector<Step>> steps_of(const Config& config, std::size_t role, const ParseHotkey& parse) {
    try {
        std::vector<Step> steps;
        for (auto& combinations : parse(config.hotkey_argument(role))) {
            Step step;
            for (auto& codes : combinations) step.insert(std::move(codes));
            steps.push_back(std::move(step));
        }
        return steps;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool meet(const Step& a, const Step& b) {
    return std::any_of(a.begin(), a.end(), [&](const std::vector<int>& codes) { return b.contains(codes); });
}

bool one_press_fires_both(const std::vector<Step>& a, const std::vector<Step>& b) {
    if (a.size() != b.size() || a.empty()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!meet(a[i], b[i])) return false;
    }
    return true;
}

}  // namespace

void refuse_shared_hotkeys(const Config& config, const ParseHotkey& parse) {
    std::vector<std::optional<std::vector<Step>>> read;
    for (std::size_t i = 0; i < hotkey_roles.size(); ++i) read.push_back(steps_of(config, i, parse));
    for (std::size_t second = 1; second < read.size(); ++second) {
        for (std::size_t first = 0; first < second; ++first) {
            if (!read[first] || !read[second] || !one_press_fires_both(*read[first], *read[second])) continue;
            const char* a = hotkey_roles[first].member;
            const char* b = hotkey_roles[second].member;
            throw Error("ValueError", std::string(a) + " and " + b + " have the same hotkey (" +
                                          quote(config.hot_key_text(a)) + " and " + quote(config.hot_key_text(b)) +
                                          "): one press would fire both");
        }
    }
}

}  // namespace camera

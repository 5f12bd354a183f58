#include "config.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "errors.hpp"
#include "wide_text.hpp"

namespace camera {

namespace {

#ifdef _WIN32
std::string ansi_to_utf8(std::string_view bytes) {
    if (bytes.empty()) return {};
    const std::wstring wide = to_utf16(bytes, CP_ACP, MB_ERR_INVALID_CHARS);
    if (wide.empty()) throw Error("ValueError", "./config.json is not text in the ANSI code page");
    return to_utf8(wide);
}
#endif

constexpr const char* readable_encodings =
    "the tool reads UTF-8 (with or without a byte-order mark) and the system's ANSI code page";

const Json& member(const Json& object, const char* name) {
    if (!object.is_object()) throw Error("KeyError", quote(name));
    auto found = object.find(name);
    if (found == object.end()) throw Error("KeyError", quote(name));
    return *found;
}

}  // namespace

const Json& Config::hot_key(std::string_view member_name) const {
    for (std::size_t i = 0; i < hotkey_roles.size(); ++i) {
        if (member_name == hotkey_roles[i].member) return hot_keys[i];
    }
    throw Error("KeyError", quote(std::string(member_name)));
}

std::string read_file(const std::string& path) {
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    errno = 0;
    std::unique_ptr<std::FILE, Closer> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        const int error = errno;
        throw Error("OSError", "[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": " + quote(path));
    }
    std::string bytes;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) bytes.append(buffer, n);
    if (std::ferror(file.get())) {
        const int error = errno;
        throw Error("OSError", "[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": " + quote(path));
    }
    return bytes;
}

std::string decode_config_text(std::string_view bytes) {
    // Byte-order marks of the encodings the tool does not read, the longer
    // first (UTF-32's little-endian mark begins with UTF-16's).
    static constexpr std::pair<std::string_view, const char*> other_encodings[] = {
        {std::string_view("\xFF\xFE\x00\x00", 4), "UTF-32 (little-endian)"},
        {std::string_view("\x00\x00\xFE\xFF", 4), "UTF-32 (big-endian)"},
        {"\xFF\xFE", "UTF-16 (little-endian)"},
        {"\xFE\xFF", "UTF-16 (big-endian)"},
    };
    for (const auto& [mark, name] : other_encodings) {
        if (bytes.starts_with(mark)) {
            throw Error("ValueError", std::string("./config.json is ") + name + " text; " + readable_encodings);
        }
    }
    // The JSON reader skips the mark itself, once, as the JSON library does.
    if (bytes.starts_with("\xEF\xBB\xBF")) return std::string(bytes);
#ifdef _WIN32
    return ansi_to_utf8(bytes);
#else
    return std::string(bytes);
#endif
}

ReaderRules config_reader_rules() {
    ReaderRules rules;
    // A number beyond double range stops the reading (with the JSON
    // library's error) in the values the tool uses; in any other member it
    // is read on.
    rules.overflow_stops = [](const JsonPath& path) {
        if (path.empty() || path[0] == "left_right_num") return true;
        if (path[0] == "hot_key") {
            return path.size() == 1 || std::any_of(hotkey_roles.begin(), hotkey_roles.end(),
                                                   [&](const HotkeyRole& role) { return path[1] == role.member; });
        }
        if (path[0] == "mouse_wheel") {
            return path.size() <= 2 || path[2] == "speed" || path[2] == "Interval_time" || path[2] == "cycles";
        }
        return false;
    };
    // The values the tool takes are copied and shown, by functions that
    // descend one level of nesting at a time on the stack.
    rules.depth_limited = [](const JsonPath& path) {
        return !path.empty() && (path[0] == "hot_key" || path[0] == "left_right_num" || path[0] == "mouse_wheel");
    };
    rules.max_depth = max_config_depth;
    return rules;
}

JsonText read_json(const std::string& fpath) {
    return read_json_text(decode_config_text(read_file(fpath)), config_reader_rules());
}

Config take_config(JsonText loaddict) {
    Config config;
    config.cfg_hot_key = member(loaddict.value, "hot_key");
    for (std::size_t i = 0; i < hotkey_roles.size(); ++i) {
        config.hot_keys[i] = member(config.cfg_hot_key, hotkey_roles[i].member);
    }
    config.left_right_num = member(loaddict.value, "left_right_num");
    config.mouse_wheel_array = member(loaddict.value, "mouse_wheel");
    config.loaddict = std::move(loaddict.value);
    config.long_integers = std::move(loaddict.long_integers);
    // Sweeps of no steps would follow one another without a pause.
    if (config.left_right_num.is_number() && !(config.left_right_num.get<double>() > 0)) {
        throw Error("ValueError", "left_right_num must be a number above 0, not " + config.left_right_num_text());
    }
    return config;
}

Config take_config(Json loaddict) { return take_config(JsonText{std::move(loaddict), {}}); }

Config parse_config(std::string_view bytes) {
    return take_config(read_json_text(decode_config_text(bytes), config_reader_rules()));
}

Config load_config(const std::string& path) { return take_config(read_json(path)); }

std::string value_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_float() && std::isinf(value.get<double>())) return value.get<double>() > 0 ? "inf" : "-inf";
    return value.dump();
}

std::string Config::left_right_num_text() const {
    auto found = long_integers.find("/left_right_num");
    return found != long_integers.end() ? found->second : value_text(left_right_num);
}

std::string Config::hot_key_text(std::string_view member_name) const {
    auto found = long_integers.find("/hot_key/" + std::string(member_name));
    return found != long_integers.end() ? found->second : value_text(hot_key(member_name));
}

std::variant<int, std::string> Config::hotkey_argument(std::size_t i) const {
    const Json& value = hot_keys[i];
    const char* name = hotkey_roles[i].member;
    const bool long_integer = long_integers.contains("/hot_key/" + std::string(name));
    if (value.is_number_integer() || long_integer) {
        constexpr auto lowest = std::numeric_limits<int>::min();
        constexpr auto highest = std::numeric_limits<int>::max();
        const bool fits = !long_integer && (value.is_number_unsigned()
                                                ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(highest)
                                                : value.get<std::int64_t>() >= lowest && value.get<std::int64_t>() <= highest);
        if (!fits) {
            throw Error("ValueError", std::string(name) + ": scan code " + hot_key_text(name) + " is out of range (" +
                                          std::to_string(lowest) + " to " + std::to_string(highest) + ")");
        }
        return static_cast<int>(value.get<std::int64_t>());
    }
    return value.get<std::string>();
}

}  // namespace camera

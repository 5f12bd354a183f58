#include "config.hpp"

#include <cerrno>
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
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    if (bytes.starts_with(bom)) return std::string(bytes.substr(bom.size()));
#ifdef _WIN32
    return ansi_to_utf8(bytes);
#else
    return std::string(bytes);
#endif
}

Json read_json(const std::string& fpath) { return Json::parse(decode_config_text(read_file(fpath))); }

Config take_config(Json loaddict) {
    Config config;
    config.cfg_hot_key = member(loaddict, "hot_key");
    for (std::size_t i = 0; i < hotkey_roles.size(); ++i) {
        config.hot_keys[i] = member(config.cfg_hot_key, hotkey_roles[i].member);
    }
    config.left_right_num = member(loaddict, "left_right_num");
    config.mouse_wheel_array = member(loaddict, "mouse_wheel");
    config.loaddict = std::move(loaddict);
    return config;
}

Config load_config(const std::string& path) { return take_config(read_json(path)); }

std::string value_text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

}  // namespace camera

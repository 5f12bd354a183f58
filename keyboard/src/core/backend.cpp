#include "keyboard/backend.hpp"

#include <string>

#include "keyboard/errors.hpp"

namespace keyboard {

NamePairs NamePairs::of(std::vector<NamePair> pairs) {
    auto shared = std::make_shared<std::vector<NamePair>>(std::move(pairs));
    return NamePairs([shared, at = std::size_t{0}]() mutable -> std::optional<NamePair> {
        if (at >= shared->size()) return std::nullopt;
        return (*shared)[at++];
    });
}

namespace detail {

namespace {
[[noreturn]] void not_built(const char* system) {
    throw ImportError(std::string("The ") + system + " keyboard backend is not part of this build.");
}
}  // namespace

#if !defined(KEYBOARD_HAVE_WINDOWS_BACKEND)
std::shared_ptr<Backend> make_windows_backend() { not_built("Windows"); }
#endif
#if !defined(KEYBOARD_HAVE_LINUX_BACKEND)
std::shared_ptr<Backend> make_linux_backend() { not_built("Linux"); }
#endif
#if !defined(KEYBOARD_HAVE_DARWIN_BACKEND)
std::shared_ptr<Backend> make_darwin_backend() { not_built("Darwin"); }
#endif

BackendFactory choose_backend(std::string_view system) {
    if (system == "Windows") return make_windows_backend;
    if (system == "Linux") return make_linux_backend;
    if (system == "Darwin") return make_darwin_backend;
    throw OSError("Unsupported platform '" + std::string(system) + "'");
}

}  // namespace detail
}  // namespace keyboard

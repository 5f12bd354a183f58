#include "console.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#ifdef _WIN32
#include <windows.h>

#include "wide_text.hpp"
#endif

namespace camera {

namespace {

#ifdef _WIN32
void write_line(DWORD which, std::string_view text) {
    HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode)) {
        const std::wstring wide = to_utf16(text) + L"\n";
        DWORD written = 0;
        WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    } else {
        const std::string bytes = std::string(text) + "\r\n";
        const char* data = bytes.data();
        std::size_t left = bytes.size();
        while (left > 0) {
            DWORD written = 0;
            if (!WriteFile(handle, data, static_cast<DWORD>(left), &written, nullptr) || written == 0) return;
            data += written;
            left -= written;
        }
    }
}
#else
void write_line(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}
#endif

class StandardStreams final : public Output {
public:
    void line(std::string_view text) override {
        std::lock_guard lock(mutex_);
#ifdef _WIN32
        write_line(STD_OUTPUT_HANDLE, text);
#else
        write_line(stdout, text);
#endif
    }
    void error_line(std::string_view text) override {
        std::lock_guard lock(mutex_);
#ifdef _WIN32
        write_line(STD_ERROR_HANDLE, text);
#else
        write_line(stderr, text);
#endif
    }

private:
    // Keeps the lines of the workers and the hotkey callbacks whole.
    std::mutex mutex_;
};

}  // namespace

Output& console() {
    static StandardStreams streams;
    return streams;
}

void end_process(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
#ifdef _WIN32
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    ExitProcess(static_cast<UINT>(status));
#else
    std::_Exit(status);
#endif
}

}  // namespace camera

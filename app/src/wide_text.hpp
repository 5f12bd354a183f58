// Text between a Windows code page and UTF-16 (Windows only).
#pragma once

#ifdef _WIN32

#include <string>
#include <string_view>

#include <windows.h>

namespace camera {

// The bytes of a text in `code_page` as UTF-16. Empty for no bytes and, with
// MB_ERR_INVALID_CHARS among the flags, for bytes that are not text in that
// code page.
inline std::wstring to_utf16(std::string_view bytes, UINT code_page = CP_UTF8, DWORD flags = 0) {
    if (bytes.empty()) return {};
    const int size = static_cast<int>(bytes.size());
    const int wide_size = MultiByteToWideChar(code_page, flags, bytes.data(), size, nullptr, 0);
    if (wide_size <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
    MultiByteToWideChar(code_page, flags, bytes.data(), size, wide.data(), wide_size);
    return wide;
}

inline std::string to_utf8(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int size = static_cast<int>(wide.size());
    const int utf8_size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    if (utf8_size <= 0) return {};
    std::string utf8(static_cast<std::size_t>(utf8_size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), utf8_size, nullptr, nullptr);
    return utf8;
}

}  // namespace camera

#endif

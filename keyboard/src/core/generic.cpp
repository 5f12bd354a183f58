#include "core/generic.hpp"

#include <cstdio>
#include <cstring>
#include <string>
#include <typeinfo>

#if defined(_WIN32)
#include <windows.h>
#include <winternl.h>
#endif

#if defined(__GNUG__)
#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#endif

namespace keyboard::detail {

thread_local bool this_thread_is_daemon = false;
thread_local StartReport* this_thread_start_report = nullptr;

std::mutex& start_once_lock() {
    static std::mutex lock;
    return lock;
}

bool new_threads_wait_for_this_one() noexcept {
#if defined(_WIN32)
    // The process's loader lock, a critical section, is named in its
    // environment block at a place that has stayed the same on every version.
#if defined(_WIN64)
    constexpr std::size_t loader_lock_at = 0x110;
#else
    constexpr std::size_t loader_lock_at = 0xA0;
#endif
    const auto* block = reinterpret_cast<const unsigned char*>(NtCurrentTeb()->ProcessEnvironmentBlock);
    const RTL_CRITICAL_SECTION* lock = nullptr;
    std::memcpy(&lock, block + loader_lock_at, sizeof(lock));
    return lock && reinterpret_cast<DWORD_PTR>(lock->OwningThread) == GetCurrentThreadId();
#else
    return false;
#endif
}

std::string readable_type_name(const std::type_info& type) {
#if defined(__GNUG__)
    int status = 0;
    const std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                      std::free);
    if (status == 0 && name) return name.get();
#endif
    return type.name();
}

void report_error(std::string_view where, std::exception_ptr error) {
    std::string line;
    if (!where.empty()) {
        line.append(where);
        line.append(": ");
    }
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        line.append(e.kind()).append(": ").append(e.what());
    } catch (const std::exception& e) {
        line.append(readable_type_name(typeid(e))).append(": ").append(e.what());
    } catch (...) {
#if defined(__GNUG__)
        if (const std::type_info* type = abi::__cxa_current_exception_type())
            line.append(readable_type_name(*type)).append(": (not a std::exception)");
        else
#endif
            line.append("unknown error");
    }
    line.push_back('\n');
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace keyboard::detail

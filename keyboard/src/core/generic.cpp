#include "core/generic.hpp"

#include <cstdio>
#include <string>
#include <typeinfo>

namespace keyboard::detail {

thread_local bool this_thread_is_daemon = false;

std::mutex& start_once_lock() {
    static std::mutex lock;
    return lock;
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
        line.append(typeid(e).name()).append(": ").append(e.what());
    } catch (...) {
        line.append("unknown error");
    }
    line.push_back('\n');
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace keyboard::detail

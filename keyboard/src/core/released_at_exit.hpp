// System handles that must not outlive the process (open device files,
// installed hooks): whatever is still registered when the process exits is
// released by an exit handler.
#pragma once

#include <cstdlib>
#include <mutex>
#include <unordered_set>

namespace keyboard::detail {

template <class Handle, auto release>
class ReleasedAtExit {
public:
    static ReleasedAtExit& instance() {
        // Never destroyed: the exit handler may run after static destructors.
        static ReleasedAtExit* const registry = [] {
            auto* made = new ReleasedAtExit;
            std::atexit([] { instance().release_all(); });
            return made;
        }();
        return *registry;
    }
    void add(Handle handle) {
        std::lock_guard lock(mutex_);
        handles_.insert(handle);
    }
    // Whether the handle was still registered (and so not yet released).
    bool remove(Handle handle) {
        std::lock_guard lock(mutex_);
        return handles_.erase(handle) > 0;
    }

private:
    void release_all() {
        std::lock_guard lock(mutex_);
        for (Handle handle : handles_) release(handle);
        handles_.clear();
    }
    std::mutex mutex_;
    std::unordered_set<Handle> handles_;
};

}  // namespace keyboard::detail

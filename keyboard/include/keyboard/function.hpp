// Callables with identity. Hooks, handlers, callbacks and removers are stored
// in lists and registries and found again by the same object, so a copy of a
// Function is the same function: copies share one target and compare equal.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace keyboard {

template <class Signature>
class Function;

template <class R, class... Args>
class Function<R(Args...)> {
public:
    Function() = default;

    // Any callable with these parameters. Where a truth value is expected, a
    // callable that returns nothing counts as returning false.
    template <class F>
        requires(!std::same_as<std::remove_cvref_t<F>, Function> && std::invocable<std::decay_t<F>&, Args...>)
    Function(F&& f) : target_(std::make_shared<const Target>(adapt(std::forward<F>(f)))) {}

    R operator()(Args... args) const { return (*target_)(std::forward<Args>(args)...); }

    explicit operator bool() const noexcept { return target_ != nullptr; }

    // What makes this function itself: equal for copies, distinct otherwise.
    const void* identity() const noexcept { return target_.get(); }

    friend bool operator==(const Function& a, const Function& b) noexcept { return a.target_ == b.target_; }

private:
    using Target = std::function<R(Args...)>;

    template <class F>
    static Target adapt(F&& f) {
        using Result = std::invoke_result_t<std::decay_t<F>&, Args...>;
        if constexpr (std::is_same_v<R, bool> && std::is_void_v<Result>) {
            return [g = std::forward<F>(f)](Args... args) mutable {
                std::invoke(g, std::forward<Args>(args)...);
                return false;
            };
        } else if constexpr (std::is_void_v<R>) {
            return [g = std::forward<F>(f)](Args... args) mutable { std::invoke(g, std::forward<Args>(args)...); };
        } else {
            return [g = std::forward<F>(f)](Args... args) mutable -> R {
                return static_cast<R>(std::invoke(g, std::forward<Args>(args)...));
            };
        }
    }

    std::shared_ptr<const Target> target_;
};

}  // namespace keyboard

template <class Signature>
struct std::hash<keyboard::Function<Signature>> {
    std::size_t operator()(const keyboard::Function<Signature>& f) const noexcept {
        return std::hash<const void*>{}(f.identity());
    }
};

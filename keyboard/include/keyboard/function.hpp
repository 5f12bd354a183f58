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
    Function(F&& f) : target_(std::make_shared<const Model<std::decay_t<F>>>(std::forward<F>(f))) {}

    R operator()(Args... args) const { return target_->call(std::forward<Args>(args)...); }

    explicit operator bool() const noexcept { return target_ != nullptr; }

    // What makes this function itself: equal for copies, distinct otherwise.
    const void* identity() const noexcept { return target_.get(); }

    friend bool operator==(const Function& a, const Function& b) noexcept { return a.target_ == b.target_; }

private:
    struct Target {
        virtual ~Target() = default;
        virtual R call(Args... args) const = 0;
    };

    // The callable and its reference count in one allocation.
    template <class F>
    struct Model final : Target {
        template <class G>
        explicit Model(G&& g) : f(std::forward<G>(g)) {}
        R call(Args... args) const override {
            using Result = std::invoke_result_t<F&, Args...>;
            if constexpr (std::is_same_v<R, bool> && std::is_void_v<Result>) {
                std::invoke(f, std::forward<Args>(args)...);
                return false;
            } else if constexpr (std::is_void_v<R>) {
                std::invoke(f, std::forward<Args>(args)...);
            } else {
                return static_cast<R>(std::invoke(f, std::forward<Args>(args)...));
            }
        }
        mutable F f;  // called as a mutable lambda would be
    };

    std::shared_ptr<const Target> target_;
};

}  // namespace keyboard

template <class Signature>
struct std::hash<keyboard::Function<Signature>> {
    std::size_t operator()(const keyboard::Function<Signature>& f) const noexcept {
        return std::hash<const void*>{}(f.identity());
    }
};

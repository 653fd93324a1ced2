/*
 * Hides a callable behind a heap-allocated holder with a virtual Invoke, so the wrapper's type
 * depends only on the call signature. Construction moves or copies the callable into a Holder, a
 * move hands the pointer over and leaves the source empty, and a call goes through the holder.
 */
#pragma once
// A move-only callable: holds lambdas that own move-only state (unique
// pointers, promises), which std::function cannot.
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace Common {

template <typename Result, typename... Args>
class UniqueFunction {
public:
    UniqueFunction() = default;
    UniqueFunction(std::nullptr_t) {}

    // The first condition keeps a UniqueFunction from being wrapped in another one, leaving moves
    // to the move constructor; the second rejects types that cannot be called with this signature.
    template <typename Callable,
              typename = std::enable_if_t<!std::is_same_v<std::decay_t<Callable>, UniqueFunction> &&
                                          std::is_invocable_r_v<Result, std::decay_t<Callable>&, Args...>>>
    UniqueFunction(Callable&& callable)
        : holder{std::make_unique<Holder<std::decay_t<Callable>>>(std::forward<Callable>(callable))} {}

    UniqueFunction(UniqueFunction&&) noexcept = default;
    UniqueFunction& operator=(UniqueFunction&&) noexcept = default;
    UniqueFunction(const UniqueFunction&) = delete;
    UniqueFunction& operator=(const UniqueFunction&) = delete;

    // Must not be called while empty, as the holder is not tested. The const covers only the
    // pointer: the callable may still change its own state.
    Result operator()(Args... args) const {
        return holder->Invoke(std::forward<Args>(args)...);
    }

    explicit operator bool() const noexcept {
        return holder != nullptr;
    }

private:
    struct HolderBase {
        virtual ~HolderBase() = default;
        virtual Result Invoke(Args&&... args) = 0;
    };

    template <typename Callable>
    struct Holder final : HolderBase {
        template <typename From>
        explicit Holder(From&& from) : callable{std::forward<From>(from)} {}
        Result Invoke(Args&&... args) override {
            // With a void Result, whatever the callable returns is dropped.
            if constexpr (std::is_void_v<Result>) {
                std::invoke(callable, std::forward<Args>(args)...);
            } else {
                return std::invoke(callable, std::forward<Args>(args)...);
            }
        }
        Callable callable;
    };

    std::unique_ptr<HolderBase> holder;
};

} // namespace Common

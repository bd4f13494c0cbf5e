#pragma once
// The value-or-error carrier: the engine's Result and the record reader's and writer's results are this one
// template with their own error types.
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

namespace marivel::utils::expected {

template <class T, class E>
class [[nodiscard]] Expected {
public:
    Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
    Expected(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)
    template <class U>
        requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
                 !std::is_same_v<std::decay_t<U>, E> && !std::is_same_v<std::decay_t<U>, Expected>)
    Expected(U&& u) : v_(std::in_place_index<0>, T(std::forward<U>(u))) {}  // NOLINT(implicit)

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

    T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

private:
    std::variant<T, E> v_;
};

// Success carries nothing; the error sits behind a pointer so a success stays one pointer wide.
template <class E>
class [[nodiscard]] Expected<void, E> {
public:
    Expected() = default;
    Expected(E error) : e_(std::make_unique<E>(std::move(error))) {}  // NOLINT(implicit)
    Expected(const Expected& o) : e_(o.e_ ? std::make_unique<E>(*o.e_) : nullptr) {}
    Expected& operator=(const Expected& o) {
        e_ = o.e_ ? std::make_unique<E>(*o.e_) : nullptr;
        return *this;
    }
    Expected(Expected&&) noexcept = default;
    Expected& operator=(Expected&&) noexcept = default;

    bool ok() const { return !e_; }
    explicit operator bool() const { return ok(); }
    E& error() & { return *e_; }
    const E& error() const& { return *e_; }
    E&& error() && { return std::move(*e_); }

private:
    std::unique_ptr<E> e_;
};

}  // namespace marivel::utils::expected

#pragma once
// A shared handle on one mutable object with a run-time borrow state: any number of readers, or one
// writer. Constructed market data (curves, surfaces, cubes) is held this way so that the stores, the market
// view's caches and every answer share one object. Breaking the borrow rule is a programming error and stops
// the process.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <type_traits>
#include <utility>

namespace marivel::core::elements::sharedcell {

// The texts a cell stops the process with; a holder with words of its own passes its own set.
struct DefaultBorrowWords {
    static constexpr const char* reading = "object already borrowed for writing";
    static constexpr const char* writing = "object already borrowed";
    // Null: an empty object is not refused at construction.
    static constexpr const char* empty = "empty shared cell";
};

namespace detail {
[[noreturn]] inline void borrow_violation(const char* what) {
    std::fprintf(stderr, "marivel: %s\n", what);
    std::abort();
}

template <class T>
struct Cell {
    explicit Cell(std::unique_ptr<T> o) : object(std::move(o)) {}
    std::unique_ptr<T> object;
    // Readers held, or -1 while the writer holds it.
    std::int64_t borrows = 0;
};
}  // namespace detail

// Read access for as long as it lives.
template <class T, class Words = DefaultBorrowWords>
class Ref {
public:
    explicit Ref(std::shared_ptr<detail::Cell<T>> cell) : cell_(std::move(cell)) {
        if (cell_->borrows < 0) detail::borrow_violation(Words::reading);
        ++cell_->borrows;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : cell_(std::move(o.cell_)) {}
    Ref& operator=(Ref&&) = delete;
    ~Ref() {
        if (cell_) --cell_->borrows;
    }
    const T& operator*() const { return *cell_->object; }
    const T* operator->() const { return cell_->object.get(); }

private:
    std::shared_ptr<detail::Cell<T>> cell_;
};

// Write access for as long as it lives.
template <class T, class Words = DefaultBorrowWords>
class RefMut {
public:
    explicit RefMut(std::shared_ptr<detail::Cell<T>> cell) : cell_(std::move(cell)) {
        if (cell_->borrows != 0) detail::borrow_violation(Words::writing);
        cell_->borrows = -1;
    }
    RefMut(const RefMut&) = delete;
    RefMut& operator=(const RefMut&) = delete;
    RefMut(RefMut&& o) noexcept : cell_(std::move(o.cell_)) {}
    RefMut& operator=(RefMut&&) = delete;
    ~RefMut() {
        if (cell_) cell_->borrows = 0;
    }
    T& operator*() const { return *cell_->object; }
    T* operator->() const { return cell_->object.get(); }

private:
    std::shared_ptr<detail::Cell<T>> cell_;
};

template <class T, class Words = DefaultBorrowWords>
class SharedCell {
public:
    // Takes ownership; the object must not be null.
    explicit SharedCell(std::unique_ptr<T> object) : cell_(std::make_shared<detail::Cell<T>>(std::move(object))) {
        if constexpr (Words::empty != nullptr) {
            if (!cell_->object) detail::borrow_violation(Words::empty);
        }
    }
    template <class U>
        requires std::is_convertible_v<U*, T*>
    explicit SharedCell(std::unique_ptr<U> object) : SharedCell(std::unique_ptr<T>(std::move(object))) {}

    Ref<T, Words> borrow() const { return Ref<T, Words>(cell_); }
    RefMut<T, Words> borrow_mut() const { return RefMut<T, Words>(cell_); }

    // Whether two handles hold the same object.
    bool same_object(const SharedCell& other) const { return cell_ == other.cell_; }

private:
    std::shared_ptr<detail::Cell<T>> cell_;
};

}  // namespace marivel::core::elements::sharedcell

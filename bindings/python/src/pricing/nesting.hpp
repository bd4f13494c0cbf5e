#pragma once
// The bound on nested evaluations of one thread: a Python pricer calling evaluate again, portfolios inside
// portfolios. Every level takes native stack however far the interpreter's recursion limit has been raised,
// so the depth has a limit of its own, and before it the stack left on the thread: a level is entered only with
// room below it for a whole valuation and its refusal's making.
#include <cstddef>

namespace marivel::python::pricing::nesting {

inline constexpr int kMaxDepth = 1000;
inline constexpr std::size_t kStackMargin = 256 * 1024;

// Whether another level would be refused for want of stack (the first level never is).
bool stack_short();

// Enters one level for its lifetime; short of stack or past kMaxDepth it raises a RecursionError instead
// (nb::python_error).
class Level {
public:
    Level();
    ~Level();
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
};

}  // namespace marivel::python::pricing::nesting

#pragma once
// The bound on nested evaluations of one thread: a Python pricer calling evaluate again, portfolios inside
// portfolios. Every level takes native stack however far the interpreter's recursion limit has been raised,
// so the depth has a limit of its own, well inside the stack of any thread the interpreter starts.
namespace marivel::python::pricing::nesting {

inline constexpr int kMaxDepth = 1000;

// Enters one level for its lifetime; past kMaxDepth it raises a RecursionError instead (nb::python_error).
class Level {
public:
    Level();
    ~Level();
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
};

}  // namespace marivel::python::pricing::nesting

#pragma once
// Objective interfaces and the result record of the root solvers.
#include <concepts>
#include <optional>
#include <vector>

#include "utils/errors.hpp"

namespace marivel::math::solvers::solvertraits {

using Matrix = std::vector<std::vector<double>>;  // list of rows

// call(argument) -> value or error. Scalar form: double -> double; vector form: variables -> residuals.
template <class F, class Arg, class Val>
concept ContFunc = requires(F& f, const Arg& x) {
    { f.call(x) } -> std::convertible_to<Result<Val>>;
};

// jacobian(variables) -> rows of partial derivatives (row i: residual i, entry j: variable j) or error.
template <class F>
concept JacobianFunc = requires(F& f, const std::vector<double>& x) {
    { f.jacobian(x) } -> std::convertible_to<Result<Matrix>>;
};

template <class T>
struct OptimizerSolution {
    std::optional<Matrix> jacobian;  // none for bisection; at the solution for the Newton solver
    T solution{};
    double value = 0.0;           // objective at the solution, or the largest absolute residual
    bool limit_reached = false;   // the iteration limit ended the solve, not the tolerance
};

}  // namespace marivel::math::solvers::solvertraits

#pragma once
// What every cashflow with a computable amount answers.
#include "utils/errors.hpp"

namespace marivel::instruments::cashflows::cashflow {

template <class T>
class Cashflow {
public:
    virtual ~Cashflow() = default;
    // The amount paid on the payment date.
    virtual Result<T> amount() const = 0;

protected:
    Cashflow() = default;
    Cashflow(const Cashflow&) = default;
    Cashflow& operator=(const Cashflow&) = default;
};

}  // namespace marivel::instruments::cashflows::cashflow

#pragma once
// The Python pricing context: market inputs, policies, the registry of Python pricers and the lifecycle
// (with-block, initialize) through which every market-data request of the Python layer is answered.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>

#include "core/marketdatahandling/marketview.hpp"
#include "core/pricingcontext.hpp"
#include "pricing/collateral.hpp"
#include "pricing/extension.hpp"

namespace marivel::python::pricing::context {

namespace nb = nanobind;

nb::handle context_type();

// The held state of a PricingContext (or subclass) object used on its own thread, else nullptr; another
// thread raises the binding error.
struct PyContext;
const PyContext* held_context(nb::handle obj);

// A read borrow of a PricingContext object (checked for its thread: binding error); a change in progress
// raises the plain RuntimeError. `release` ends it early, before Python code that may change the context.
class ReadBorrow {
public:
    explicit ReadBorrow(nb::handle obj);
    ~ReadBorrow() { release(); }
    ReadBorrow(const ReadBorrow&) = delete;
    ReadBorrow& operator=(const ReadBorrow&) = delete;
    const PyContext& get() const { return *c_; }
    void release();

private:
    PyContext* c_ = nullptr;
    bool held_ = false;
};

bool initialized(const PyContext& c);
std::uint64_t generation(const PyContext& c);
std::uint64_t identity(const PyContext& c);
const core::pricingcontext::PricingContext& engine(const PyContext& c);
const extension::PricerRegistry& pricers(const PyContext& c);
const std::optional<collateral::PyFixedIncomePolicy>& fixed_income_policy(const PyContext& c);

// A new PricingContext object around an engine context (a snapshot's market), with an empty registry.
nb::object make_context(core::pricingcontext::PricingContext engine,
                        std::optional<collateral::PyFixedIncomePolicy> fixed_income_policy);

// The context's market view (the innermost scenario's when one is entered); the state error when the
// context is not initialised.
Result<core::marketdatahandling::marketview::MarketView> market_view(const PyContext& c);

// Methods defined in their own sources (script evaluation, XVA) join the class before it is finished: a
// registrar adds its installer while the extension loads, the class calls each with its type object.
using MethodInstaller = void (*)(nb::handle type);
bool add_method_installer(MethodInstaller install);

// What such a method holds of `self`: the context after the thread check, borrowed shared while this lives
// (a conflicting borrow raises the plain RuntimeError the guards report as a state error).
class SharedUse {
public:
    explicit SharedUse(nb::handle self);
    ~SharedUse();
    SharedUse(const SharedUse&) = delete;
    SharedUse& operator=(const SharedUse&) = delete;
    const PyContext& get() const { return *c_; }

private:
    PyContext* c_;
};

}  // namespace marivel::python::pricing::context

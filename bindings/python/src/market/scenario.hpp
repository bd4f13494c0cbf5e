#pragma once
// Shocks, scenarios and the per-thread stacks of open pricing contexts and entered scenarios, through which
// every market-data request of a Python pricing context obtains its market view.
//
// A pricing-context class makes its objects known once with add_context_kind; its __enter__ validates and
// marks itself initialised, then calls enter_context; its __exit__ calls exit_context; every request asks
// market_view(identity, generation, engine context).
#include <nanobind/nanobind.h>

#include <cstdint>
#include <utility>

#include "core/marketdatahandling/marketview.hpp"
#include "core/pricingcontext.hpp"
#include "utils/errors.hpp"

namespace marivel::python::market::scenario {

namespace nb = nanobind;

// What the stacks and Scenario.__enter__ read of a pricing context.
class ContextAccess {
public:
    virtual ~ContextAccess() = default;
    // A serial number from next_identity(), fixed for the object's life.
    virtual std::uint64_t identity() const = 0;
    virtual bool initialized() const = 0;
    // Moves whenever an input is replaced or the context leaves its last open with-block.
    virtual std::uint64_t generation() const = 0;
    virtual const core::pricingcontext::PricingContext& engine_context() const = 0;
};

// The access of a Python object of one context class, or nullptr for objects of other classes.
using ContextRecognizer = const ContextAccess* (*)(nb::handle obj);
void add_context_kind(ContextRecognizer recognize);

// Identities of contexts and scenarios: serial numbers, never reused, so an identity never names a later object.
std::uint64_t next_identity();

// Pushes the context; true when the thread had no open context before.
bool enter_context(nb::handle context);
// Pops the context: (still entered lower in the stack, any context still entered). An empty stack gives
// (false, false); a context that is not the innermost raises RuntimeError and changes nothing.
std::pair<bool, bool> exit_context(nb::handle context);

// The shocked, cached view of the innermost scenario entered for the context, or the context's base view.
// After a generation change the entry's shocks are validated again and its cache replaced; a failed
// validation leaves the entry as it was.
Result<core::marketdatahandling::marketview::MarketView> market_view(
    std::uint64_t context_identity, std::uint64_t generation, const core::pricingcontext::PricingContext& context);

// A serial number naming the market a view of the context reads now: 0 for the base market, else one number
// per scenario entry for the context, renewed when that entry's cache is replaced. Read it after market_view.
std::uint64_t market_stamp(std::uint64_t context_identity);

// Depths of the calling thread's stacks (contexts, scenario entries), for tests.
std::pair<std::size_t, std::size_t> stack_depths();

#ifdef MARIVEL_TEST_HOOKS
// marivel._scenario_probe: a stand-in pricing context and direct access to the operations above.
nb::handle scenario_probe();
#endif

}  // namespace marivel::python::market::scenario

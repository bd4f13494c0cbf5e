#pragma once
// The first preparation pass: a slot for every script variable, and a request for every read of simulated
// market data and every payment, with the request's position written into its node.
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "scripting/nodes/event.hpp"
#include "scripting/nodes/traits.hpp"
#include "scripting/request.hpp"

namespace marivel::scripting::visitors::varindexer {

using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using time::date::Date;
using VariableIndexes = std::unordered_map<std::string, std::size_t>;

class VarIndexer final : public nodes::traits::NodeVisitor {
public:
    VarIndexer();

    VarIndexer&& with_local_market_index(std::optional<MarketIndex> index) && {
        local_market_index = std::move(index);
        return std::move(*this);
    }
    void set_local_currency(std::optional<Currency> currency) { local_currency = currency; }

    Status visit_events(nodes::event::EventStream& events);
    Status visit(nodes::node::Node& node) override;

    VariableIndexes get_variable_indexes() const { return variables; }

    std::vector<request::SimulationDataRequest> requests;
    std::optional<Date> event_date;
    // When set, a discount factor or payment dated before it is refused, naming the script's words for it.
    std::optional<Date> reference_date;
    std::optional<Currency> local_currency;
    VariableIndexes variables;
    std::optional<MarketIndex> local_market_index;

private:
    std::size_t slot_for(const std::string& name, std::optional<std::size_t>& slot);
    Status visit_list(nodes::node::NodeList& list);
    Status visit_node(nodes::node::Node& node);
    Status visit_chain(nodes::node::Node& node);
    [[gnu::noinline]] Status request_market_data(nodes::node::Node& node);
    [[gnu::noinline]] Status request_payment(nodes::node::Pays& pays);
    [[gnu::noinline, gnu::cold]] Status too_deep() const;
    [[gnu::noinline, gnu::cold]] static Status stopped();
    std::size_t level_ = 0;  // nodes being visited, for the refusal of a tree deeper than the stack left
};

}  // namespace marivel::scripting::visitors::varindexer

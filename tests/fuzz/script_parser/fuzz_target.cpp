// Fuzz target of the script parser over arbitrary bytes: tokenize, parse, copy and destroy, then prepare the
// tree as a one-event script and value it on one path of a market model with fixed answers. Any input either
// gives a tree within the nesting limit whose copy matches it, or an engine error from the text; preparation
// and valuation end in a value or an engine error. Anything else stops the process so the fuzzer reports it.
// A clang build can link this file with libFuzzer alone.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>
#include <string_view>

#include "scripting/nodes/node.hpp"
#include "scripting/parsing/parser.hpp"
#include "scripting/runtime.hpp"

namespace {

namespace nd = marivel::scripting::nodes::node;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "script parser fuzz: %s\n", what);
    std::abort();
}

bool has_list(const nd::Node& n) {
    switch (n.kind()) {
        case nd::NodeKind::Constant:
        case nd::NodeKind::String:
        case nd::NodeKind::Spot:
        case nd::NodeKind::Df:
        case nd::NodeKind::RateIndex:
        case nd::NodeKind::True:
        case nd::NodeKind::False: return false;
        default: return true;
    }
}

const nd::NodeList& list_of(const nd::Node& n) {
    if (const auto* branch = n.get_if<nd::If>()) return branch->children;
    return n.children();
}

bool long_chain(const nd::Node& n) { return nd::is_long_chain(n); }

// The operands of the chain topped by `top`, in order.
std::vector<const nd::Node*> chain_operands(const nd::Node& top) {
    std::vector<const nd::Node*> links;
    nd::collect_chain(top, links);
    std::vector<const nd::Node*> out{&links.back()->children()[0]};
    for (std::size_t i = links.size(); i-- > 0;) out.push_back(&links[i]->children()[1]);
    return out;
}

// Compares two trees node by node and returns the nesting of the first, as the parser counts it: a chain of
// operators grouped from the left is one level, its operands one below it.
std::size_t same_tree(const nd::Node& a, const nd::Node& b) {
    if (a.kind() != b.kind()) fail("copy differs in kind");
    if (long_chain(a)) {
        if (!long_chain(b)) fail("copy differs in its children");
        const auto la = chain_operands(a), lb = chain_operands(b);
        if (la.size() != lb.size()) fail("copy differs in its children");
        std::size_t below = 0;
        for (std::size_t i = 0; i < la.size(); ++i) {
            if (la[i] == lb[i]) fail("copy shares its children");
            below = std::max(below, same_tree(*la[i], *lb[i]));
        }
        return below + 1;
    }
    if (const auto* c = a.get_if<nd::Constant>()) {
        const auto* d = b.get_if<nd::Constant>();
        if (c->data.name != d->data.name || !(c->data.value == d->data.value || c->data.value != c->data.value))
            fail("copy differs in a constant");
    }
    if (const auto* v = a.get_if<nd::Variable>(); v && v->data.name != b.get_if<nd::Variable>()->data.name)
        fail("copy differs in a variable");
    std::size_t below = 0;
    if (has_list(a)) {
        const auto& la = list_of(a);
        const auto& lb = list_of(b);
        if (la.size() != lb.size()) fail("copy differs in its children");
        if (!la.empty() && &la.front() == &lb.front()) fail("copy shares its children");
        for (std::size_t i = 0; i < la.size(); ++i) below = std::max(below, same_tree(la[i], lb[i]));
    }
    if (const auto* index = a.get_if<nd::Index>()) {
        if (&*index->index == &*b.get_if<nd::Index>()->index) fail("copy shares its index expression");
        below = std::max(below, same_tree(*index->index, *b.get_if<nd::Index>()->index));
    }
    if (const auto* loop = a.get_if<nd::For>()) {
        if (&*loop->range == &*b.get_if<nd::For>()->range) fail("copy shares its range expression");
        below = std::max(below, same_tree(*loop->range, *b.get_if<nd::For>()->range));
    }
    return below + 1;
}

namespace scr = marivel::scripting::runtime;
namespace mm = marivel::xva::visitors::marketmodel;
using marivel::ad::dual::Dual;

// Answers every part of every request with a constant; one path.
class FixedModel final : public mm::MarketModel<Dual> {
public:
    std::size_t n_paths() const override { return 1; }
    marivel::Result<mm::PathResponses<Dual>> generate_path(std::size_t) const override {
        mm::PathResponses<Dual> out(dates_.size());
        for (std::size_t n = 0; n < dates_.size(); ++n)
            for (std::size_t i = 0; i < requests_; ++i)
                out[n].push_back({Dual::constant(0.97), Dual::constant(0.03), Dual::constant(1.1), Dual::constant(100.0),
                                  std::nullopt, Dual::constant(1.01)});
        return out;
    }
    void set_evaluation_dates(std::vector<mm::Date> dates) override { dates_ = std::move(dates); }
    void set_requests(std::vector<mm::SimulationRequest> requests) override { requests_ = requests.size(); }
    void set_request_dates(std::vector<std::optional<mm::Date>>) override {}
    bool uses_compact_dated_requests() const override { return false; }
    marivel::Result<mm::SimulationResponse<Dual>> resolve_request(mm::Date, const mm::SimulationRequest&) const override {
        return mm::SimulationResponse<Dual>{};
    }
    marivel::Result<Dual> resolve_discount_request(mm::Date, const mm::DiscountRequest&) const override {
        return Dual::constant(0.98);
    }
    marivel::Result<Dual> resolve_forward_rate_request(mm::Date, const mm::ForwardRateRequest&) const override {
        return Dual::constant(0.03);
    }
    marivel::Result<Dual> resolve_fx_request(mm::Date, const mm::FxRequest&) const override { return Dual::constant(1.1); }
    marivel::Result<Dual> resolve_spot_request(mm::Date, const mm::SpotRequest&) const override {
        return Dual::constant(100.0);
    }
    marivel::Result<Dual> resolve_path_dependent_request(
        const std::pair<std::vector<mm::Date>, marivel::indices::marketindex::MarketIndex>&) const override {
        return Dual::constant(0.0);
    }

private:
    std::vector<mm::Date> dates_;
    std::size_t requests_ = 0;
};

// Loops and ranges run as many times as their arrays are long: a script whose loops may run more than a few
// thousand times in all (or over arrays built at run time) is prepared but not valued, so each input stays fast.
constexpr double kMaxIterations = 4096;

bool small_constant(const nd::Node& n, double& out) {
    if (const auto* c = n.get_if<nd::Constant>()) {
        out = c->data.value;
        return out == out && out > -1e6 && out < 1e6;
    }
    return false;
}

bool bounded_work(const nd::Node& n, double factor) {
    if (factor > kMaxIterations) return false;
    if (long_chain(n)) {
        for (const nd::Node* operand : chain_operands(n))
            if (!bounded_work(*operand, factor)) return false;
        return true;
    }
    if (const auto* range = n.get_if<nd::Range>()) {
        double a = 0, b = 0;
        if (range->children.size() != 2 || !small_constant(range->children[0], a) ||
            !small_constant(range->children[1], b) || b - a > kMaxIterations)
            return false;
    }
    if (const auto* loop = n.get_if<nd::For>()) {
        double count = 0;
        if (const auto* literal = loop->range->get_if<nd::Array>()) {
            count = static_cast<double>(literal->children.size());
        } else if (const auto* range = loop->range->get_if<nd::Range>()) {
            double a = 0, b = 0;
            if (range->children.size() != 2 || !small_constant(range->children[0], a) ||
                !small_constant(range->children[1], b))
                return false;
            count = b - a + 1;
        } else {
            return false;
        }
        if (!bounded_work(*loop->range, factor)) return false;
        for (const auto& c : loop->children)
            if (!bounded_work(c, factor * std::max(count, 1.0))) return false;
        return true;
    }
    if (const auto* index = n.get_if<nd::Index>())
        if (!bounded_work(*index->index, factor)) return false;
    if (!has_list(n)) return true;
    for (const auto& c : list_of(n))
        if (!bounded_work(c, factor)) return false;
    return true;
}

void prepare_and_value(nd::Node tree) {
    const auto ref = marivel::time::date::Date::ymd(2024, 1, 2);
    const bool value_it = bounded_work(tree, 1.0);
    marivel::scripting::nodes::event::EventStream events;
    events.events.push_back({std::move(tree), ref});
    auto engine = scr::ScriptEngine::new_(std::move(events), ref, marivel::currencies::currency::Currency::USD,
                                          marivel::indices::marketindex::MarketIndex::SOFR);
    if (!engine) {
        // A rate read after its period started or over a period without a business day, a discount factor or
        // payment dated before the reference date or its event, and a tree deeper than the stack left are refused
        // by design; nothing else may fail.
        const std::string text = engine.error().to_string();
        if (text.find("which starts before the event") == std::string::npos &&
            text.find("which holds no business day of the index") == std::string::npos &&
            text.find(", before the reference date ") == std::string::npos &&
            text.find(", before its event's date ") == std::string::npos &&
            text.find(" levels deep would overrun the ") == std::string::npos) {
            std::fprintf(stderr, "%s\n", text.c_str());
            fail("a parsed one-event script failed its preparation");
        }
        return;
    }
    if (!value_it) return;
    FixedModel model;
    auto means = engine->evaluate(model, std::nullopt);
    if (!means && means.error().to_string().empty()) fail("empty valuation error text");
    // The tape's mark is released whatever the outcome.
    if (marivel::ad::tape::thread_tape().mark() != 0) fail("valuation left the tape marked");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto tree = nd::Node::try_from(text);
    if (!tree) {
        // Parsing errors, or the wrapped failures of dates, currencies and day counters written in the text.
        const auto code = tree.error().kind().code;
        if (code != "parsing" && code != "date_parsing" && code != "invalid_value") fail("unexpected error kind");
        if (tree.error().to_string().empty()) fail("empty error text");
        return 0;
    }
    if (tree->kind() != nd::NodeKind::Statements) fail("root is not a Statements node");
    {
        const nd::Node copy = tree->clone();
        if (same_tree(*tree, copy) > marivel::scripting::parsing::parser::kMaxNesting) fail("tree beyond the nesting limit");
    }
    prepare_and_value(std::move(*tree));
    return 0;
}

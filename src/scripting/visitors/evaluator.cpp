/*
 * Runs the parsed script along one path and leaves the final value of each variable. const_visit
 * dispatches on the node kind, and results travel on five typed stacks instead of return values: a
 * node notes the stack heights, lets its children push, and its finishing step takes what lies
 * above those heights. Assignments, branches, loops and long operator chains steer their children
 * themselves. Market values come from the scenario entry at event_index_, which run_events sets
 * before each event. start_path takes the readings against which the path's memory is measured, so
 * it has to run before a path does. Functions on the recursion keep their frames small, as deep
 * trees would otherwise exhaust the stack.
 */
#include "scripting/visitors/evaluator.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "ad/tape.hpp"
#include "time/daycounter.hpp"
#include "utils/cancellation.hpp"
#include "utils/format.hpp"
#include "utils/memorybudget.hpp"
#include "utils/stackroom.hpp"

namespace marivel::scripting::visitors::evaluator {

namespace nd = nodes::node;

namespace {

// Elements of a range or statistic between looks for a stop.
constexpr std::size_t kStatisticBlock = 1u << 16;

// An absolute tolerance, not a relative one: near 1,000,000 neighbouring doubles lie about 1.2e-10
// apart, so at that size just identical values count as equal.
constexpr double kEqualTolerance = 2.220446049250313e-16;  // 2^-52

// Nearest whole number, halves away from zero; negative and NaN give 0.
double whole_index(double x) {
    // 2.5 gives 3 and -0.6 gives 0. Plus infinity passes through and fails the bounds test in
    // finish_index.
    const double r = std::round(x);
    return (std::isnan(r) || r < 0.0) ? 0.0 : r;
}

// Nearest whole number, halves away from zero; NaN gives 0.
double whole(double x) {
    // Negative numbers are kept, as a range may start below zero: -2.5 gives -3.
    const double r = std::round(x);
    return std::isnan(r) ? 0.0 : r;
}

MVError not_indexed(const std::string& name) { return MVError::value_not_set(format("Variable {} not indexed", name)); }

}  // namespace

namespace {
// Reads the depth stored in the array, so the cost does not grow with the number of elements;
// anything but an array counts as 0.
std::size_t depth_of(const Value& v) {
    const Array* a = v.as_array();
    return a ? a->depth() : 0;
}
// Gives begin() and end() of an array without storage a common place to point to, so a loop over
// it makes no turns.
const Items& no_items() {
    static const Items kEmpty;
    return kEmpty;
}
}  // namespace

Array::Array(Items items) {
    // An array is one level deeper than its deepest element: in [1, [2, 3]] the inner list has
    // depth 1 and the outer one 2. The items are read here, before the next line moves them.
    for (const auto& v : items) depth_ = std::max(depth_, depth_of(v) + 1);
    // An empty list allocates nothing, and the accessors read the null pointer as size 0.
    if (!items.empty()) items_ = std::make_shared<Items>(std::move(items));
}

std::size_t Array::size() const { return items_ ? items_->size() : 0; }
// Tests neither k nor the storage: the caller must know that k < size(), as finish_index does.
const Value& Array::operator[](std::size_t k) const { return (*items_)[k]; }
const Value* Array::begin() const { return items_ ? items_->data() : no_items().data(); }
const Value* Array::end() const { return begin() + size(); }

void Array::push_back(Value v) {
    // Taken before v is moved away below.
    depth_ = std::max(depth_, depth_of(v) + 1);
    if (!items_) {
        items_ = std::make_shared<Items>();
    } else if (items_.use_count() > 1) {
        // Copy on write: arrays copied from one another share one list, so it is duplicated before
        // it changes. After b = a, an append to b leaves a with its old elements.
        items_ = std::make_shared<Items>(*items_);
    }
    items_->push_back(std::move(v));
}

// The 1 added stands for the array about to receive v. Callers test before they store, so a
// refused value leaves the target as it was.
Status SingleScenarioEvaluator::check_nesting(const Value& v) {
    if (depth_of(v) + 1 > kMaxArrayDepth)
        return MVError::evaluation(format("Array nesting deeper than {} levels", kMaxArrayDepth));
    return {};
}

MVError missing_operand(NodeKind kind, const char* type) {
    return MVError::evaluation(format("{} expected a {} operand", nd::name(kind), type));
}

// These return a finished Status, which lets a recursing frame pass on the failure without
// building the error itself.
Status operand_missing(NodeKind kind, const char* type) { return missing_operand(kind, type); }
Status node_not_implemented() { return MVError::evaluation("Node not implemented"); }
Status run_stopped() { return utils::cancellation::cancelled(); }

SingleScenarioEvaluator::SingleScenarioEvaluator(std::size_t variable_count) : variables_(variable_count) {
    start_path();
}

// Brings a used evaluator back to the start of a path. Variables become unset, so a read before
// assignment fails instead of seeing the previous path's value. The scenario pointer and the last
// day counter are left as they are.
void SingleScenarioEvaluator::reset(std::size_t variable_count) {
    variables_.assign(variable_count, Value());
    number_stack_.clear();
    bool_stack_.clear();
    string_stack_.clear();
    array_stack_.clear();
    truth_stack_.clear();
    assign_target_mode_ = false;
    assign_target_ = nullptr;
    event_index_ = 0;
    start_path();
}

void SingleScenarioEvaluator::start_path() {
    // The floor belongs to the current thread's stack; run_events takes it again in case the path
    // runs on another thread.
    stack_floor_ = utils::stackroom::floor_for(utils::stackroom::kLeafMargin);
    tape_ = &ad::tape::thread_tape();
    // This reading and the next are the zero point of the path, so that tape records and arrays
    // left by earlier work are not charged to it.
    tape_at_start_ = static_cast<std::int64_t>(tape_->bytes_above_mark());
    arrays_at_start_ = detail::array_bytes.load(std::memory_order_relaxed);
    next_memory_check_ = kFirstPathLook;
}

// Tests the path against two limits, the records on the tape and the bytes it holds, and then sets
// the size at which to look again. A path of 64 MB is next looked at around 128 MB, or sooner when
// few records are left, so the number of looks grows with the logarithm of the size and not with
// the number of loop turns.
Status SingleScenarioEvaluator::check_path_memory_now() {
    namespace memorybudget = utils::memorybudget;
    // Half of what a tape holds, so that no path runs into the end of it before its next look.
    constexpr double kMaxRecords = static_cast<double>(ad::tape::Tape::kMaxLength / 2);
    const double records = static_cast<double>(std::max(tape_->len(), tape_->entry_count()));
    // Serves the message below; the limit itself is tested on records, which also counts entries.
    const double operations = static_cast<double>(tape_->len()) - static_cast<double>(tape_->mark());
    if (records > kMaxRecords)
        return MVError::invalid_value(format("one path of the script records more than {} operations, the most a "
                                             "tape takes",
                                             ad::tape::Tape::kMaxLength / 2));
    const double used = static_cast<double>(path_bytes());
    // Held at zero, because arrays that existed when the path started may have been freed since,
    // making the difference negative.
    const double arrays = static_cast<double>(
        std::max<std::int64_t>(detail::array_bytes.load(std::memory_order_relaxed) - arrays_at_start_, 0));
    // Room for as much again: the next look comes when the path has doubled. A small path that fits at once reads
    // nothing more; any other reads every limit.
    const bool fits = memorybudget::passes_at_once(used);
    // A path that passed at once gets a limit and a room equal to its own size, so the test below
    // cannot refuse it.
    const memorybudget::Limit limit = fits ? memorybudget::Limit{used, {}, used} : memorybudget::available();
    const double room = fits ? used : memorybudget::room_for(limit, used);
    if (used > room)
        return MVError::invalid_value(format(
            "one path of the script holds {} ({} recorded operations, {} of arrays) and would outgrow the {} this "
            "process may still use ({})",
            memorybudget::describe_bytes(used), utils::fmt::display(std::max(operations, 0.0)),
            memorybudget::describe_bytes(arrays), memorybudget::describe_bytes(room), limit.source));
    // A node takes at least 36 bytes and an entry 12: growing by less than 12 bytes per record still left, the
    // path cannot pass the record bound before the next look.
    next_memory_check_ = static_cast<std::int64_t>(used + std::min(used, 12.0 * (kMaxRecords - records)));
    return {};
}

void SingleScenarioEvaluator::set_variable(std::size_t slot, Value value) {
    // Grows on demand: slot 5 in a list of 3 makes 6 entries, with slots 3 and 4 left unset.
    if (variables_.size() < slot + 1) variables_.resize(slot + 1);
    variables_[slot] = std::move(value);
}

// Scenario entries match events by position, so event 2 reads entry 2. The pointer leads into the
// scenario, which has to stay alive while it is used.
Result<const SimulationData*> SingleScenarioEvaluator::current_market_data() const {
    if (!scenario_) return MVError::value_not_set("No scenario set");
    if (event_index_ >= scenario_->size())
        return MVError::not_found(format("market data for script event {}; scenario contains {} events", event_index_,
                                         scenario_->size()));
    return &(*scenario_)[event_index_];
}

// Variables are not cleared between events, so a later event sees what an earlier one assigned.
// The first failure ends the path and gets the event's number and date added.
Status SingleScenarioEvaluator::run_events(const std::vector<nodes::event::Event>& events) {
    stack_floor_ = utils::stackroom::floor_for(utils::stackroom::kLeafMargin);  // the thread running the path's
    for (std::size_t i = 0; i < events.size(); ++i) {
        // Looks at events 15, 31, 47 and so on; shorter streams rely on the looks inside
        // statements and loops.
        if (i % 16 == 15 && utils::cancellation::stop_requested()) return utils::cancellation::cancelled();
        // Set before the event runs: market reads go by the index, and too_deep counts levels from
        // the root.
        event_index_ = i;
        event_date_ = events[i].date;
        event_root_ = &events[i].node;
        if (auto s = run_statement(events[i].node); !s)
            return std::move(s).error().context(format("evaluating script event {} dated {}", i, events[i].date));
    }
    return {};
}

Result<ValueMap> SingleScenarioEvaluator::visit_events(const nodes::event::EventStream& events,
                                                       const VariableIndexes& indexes) {
    MV_CHECK(run_events(events.events));
    ValueMap out;
    out.reserve(indexes.size());
    // A slot beyond the list was not reached by an assignment and is left out of the map, while
    // one inside the list that was not assigned comes out as an unset value.
    for (const auto& [name, slot] : indexes)
        if (slot < variables_.size()) out.emplace(name, variables_[slot]);
    return out;
}

// ---- stacks ----

// Out of line: the loop over an event's statements, a frame of every level of nested blocks, stays small.
[[gnu::noinline]] void SingleScenarioEvaluator::cut(const Heights& h) {
    // The size tests let resize shrink a stack but not grow it, which would put made-up operands
    // on a stack already below h.
    if (number_stack_.size() > h.number) number_stack_.resize(h.number);
    if (bool_stack_.size() > h.boolean) bool_stack_.resize(h.boolean);
    if (string_stack_.size() > h.string) string_stack_.resize(h.string);
    if (array_stack_.size() > h.array) array_stack_.resize(h.array);
    if (truth_stack_.size() > h.truth) truth_stack_.resize(h.truth);
}

// The cut comes on success and on failure. Without it, a bare expression such as 1 + 2 used as a
// statement in a loop would leave one more number on the stack at every turn.
Status SingleScenarioEvaluator::run_statement(const Node& node) {
    const Heights h = heights();
    Status s = const_visit(node);
    cut(h);
    return s;
}

// On the recursion's road (statements, children, blocks, loops, assignments) a child's failure is handed back as
// it is: an error rebuilt in the frame would make it one of every level of a nested tree.
Status SingleScenarioEvaluator::run_statements(const NodeList& list, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && i < list.size(); ++i) {
        // An event may hold a million statements: a look after every 16 (short blocks pay nothing).
        if ((i - from) % 16 == 15 && utils::cancellation::stop_requested()) return run_stopped();
        if (Status s = run_statement(list[i]); !s) return s;
    }
    return {};
}

[[gnu::noinline]] // Children first, then the node's own step out of line: the recursion's frames stay small, so the deepest
// trees the parser accepts evaluate on a small stack.
Status SingleScenarioEvaluator::children_first(const Node& node, Finish finish) {
    // Taken before the children run, so whatever lies above h is this node's own. If 4 numbers are
    // already waiting when 2 + 3 is evaluated, h.number is 4 and finish_binary asks for at least
    // 6.
    const Heights h = heights();
    if (Status s = eval_list(node.children()); !s) return s;
    return (this->*finish)(node, h);
}

// The same steps as the recursion would take (the first operand of the last link, then each link's second
// operand and the link itself, from the bottom up), every link over the stack heights at the top: a link's
// first operand starts where the link does.
[[gnu::noinline]] Status SingleScenarioEvaluator::eval_chain(const Node& top) {
    const Heights h = heights();
    // chain_ is shared with chains nested in the operands: an inner one appends behind this
    // chain's links and cuts back to its own base before it returns. Links are reached by index
    // because such growth may move the buffer.
    const std::size_t base = chain_.size();
    nd::collect_chain(top, chain_);
    const std::size_t end = chain_.size();
    // The last link collected is the innermost. For ((a + b) + c) + d this visits a, and the loop
    // then does b and its sum, c and its sum, d and its sum.
    Status s = const_visit(chain_[end - 1]->children()[0]);
    for (std::size_t i = end; s && i-- > base;) {
        const Node& link = *chain_[i];
        s = const_visit(link.children()[1]);
        if (!s) break;
        const NodeKind kind = link.kind();
        s = kind == NodeKind::And || kind == NodeKind::Or ? finish_logic(link, h) : finish_binary(link, h);
    }
    // Also reached after a failure, which leaves the loop instead of returning; links left behind
    // would otherwise pile up.
    chain_.resize(base);
    return s;
}

Status SingleScenarioEvaluator::eval_list(const NodeList& list) {
    for (const auto& c : list)
        if (Status s = const_visit(c); !s) return s;
    return {};
}

// base is the stack height at which the asking node began. Refusing to pop at or below it keeps a
// node whose operand is missing from consuming one that belongs to an enclosing expression.
Result<Dual> SingleScenarioEvaluator::pop_number(std::size_t base, NodeKind kind) {
    if (number_stack_.size() <= base) return missing_operand(kind, "numeric");
    Dual d = number_stack_.back();
    number_stack_.pop_back();
    return d;
}

Result<bool> SingleScenarioEvaluator::pop_bool(std::size_t base, NodeKind kind) {
    if (bool_stack_.size() <= base) return missing_operand(kind, "boolean");
    const bool b = bool_stack_.back() != 0;
    bool_stack_.pop_back();
    return b;
}

Result<std::string> SingleScenarioEvaluator::pop_string(std::size_t base, NodeKind kind) {
    if (string_stack_.size() <= base) return missing_operand(kind, "string");
    std::string s = std::move(string_stack_.back());
    string_stack_.pop_back();
    return s;
}

// A missing array reads as an empty one and not as an error. A loop over such an operand makes no
// turns, and a mean over it ends in the empty-list error of finish_statistic.
Array SingleScenarioEvaluator::pop_array_or_empty(std::size_t base) {
    if (array_stack_.size() <= base) return {};
    Array a = std::move(array_stack_.back());
    array_stack_.pop_back();
    return a;
}

// The stacks do not tell which of them was pushed last, so they are tried in a fixed order:
// boolean, string, array, number. An expression leaves one value, so normally a single stack
// stands above h and the order decides nothing.
Result<Value> SingleScenarioEvaluator::take_result(const Heights& h, NodeKind kind) {
    if (bool_stack_.size() > h.boolean) {
        const bool b = bool_stack_.back() != 0;
        bool_stack_.pop_back();
        return Value::boolean(b);
    }
    if (string_stack_.size() > h.string) {
        Value v = Value::string(std::move(string_stack_.back()));
        string_stack_.pop_back();
        return v;
    }
    if (array_stack_.size() > h.array) {
        Value v = Value::array(std::move(array_stack_.back()));
        array_stack_.pop_back();
        return v;
    }
    if (number_stack_.size() > h.number) {
        Value v = Value::number(number_stack_.back());
        number_stack_.pop_back();
        return v;
    }
    return missing_operand(kind, "value");
}

// The counterpart of take_result: it puts a stored value on the stack of its type, where the
// finishing steps look for it.
void SingleScenarioEvaluator::push_value(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Bool: bool_stack_.push_back(*v.as_bool() ? 1 : 0); break;
        case Value::Kind::Number: number_stack_.push_back(*v.as_number()); break;
        case Value::Kind::String: string_stack_.push_back(*v.as_string()); break;
        case Value::Kind::Array: array_stack_.push_back(*v.as_array()); break;
        // eval_variable refuses unset variables before it comes here, so this case concerns values
        // taken out of arrays.
        case Value::Kind::Unset: array_stack_.emplace_back(); break;
    }
}

// ---- nodes ----

Status SingleScenarioEvaluator::too_deep(const Node& node) const {
    // The depth is searched for from the event's root when a refusal is due, which spares each
    // visit a counter. Outside run_events the root may be null, and a depth of 1 is reported.
    const std::size_t depth = event_root_ ? nd::nesting_of(*event_root_, node) : 0;
    return MVError::evaluation(utils::stackroom::refusal("valuing a script", depth > 0 ? depth : 1));
}

Status SingleScenarioEvaluator::const_visit(const Node& node) {
    // Every level of the tree passes here: one compare, and a tree deeper than the stack left is refused.
    if (!utils::stackroom::room_above(stack_floor_)) [[unlikely]] return too_deep(node);
    // Outside target mode, an expression leaves one value on the stack of its type. The finishing
    // steps rely on this when they count operands above their heights.
    switch (node.kind()) {
        case NodeKind::Statements: {
            const auto& list = node.children();
            return run_statements(list, 0, list.size());
        }
        case NodeKind::Variable: return eval_variable(node);
        case NodeKind::Constant:
        case NodeKind::String: return push_literal(node);
        case NodeKind::Spot:
        case NodeKind::Df:
        case NodeKind::RateIndex: return eval_market(node);
        case NodeKind::Pays: return children_first(node, &SingleScenarioEvaluator::finish_pays);
        case NodeKind::Add:
        case NodeKind::Subtract:
        case NodeKind::Multiply:
        case NodeKind::Divide:
        case NodeKind::Pow:
            // Operators in a row nest to the left, so a sum of thousands of terms is a tree
            // thousands of levels deep. Long chains go through the loop in eval_chain, which needs
            // no stack frame per link.
            if (nd::is_long_chain(node)) return eval_chain(node);
            return children_first(node, &SingleScenarioEvaluator::finish_binary);
        case NodeKind::Assign: return eval_assign(node, false);
        case NodeKind::Append: return eval_assign(node, true);
        case NodeKind::Min:
        case NodeKind::Max: return children_first(node, &SingleScenarioEvaluator::finish_min_max);
        case NodeKind::Exp:
        case NodeKind::Ln:
        case NodeKind::UnaryMinus: return children_first(node, &SingleScenarioEvaluator::finish_unary);
        case NodeKind::Fif: return children_first(node, &SingleScenarioEvaluator::finish_fif);
        case NodeKind::Cvg: return eval_cvg(node);
        case NodeKind::Mean:
        case NodeKind::Std: return children_first(node, &SingleScenarioEvaluator::finish_statistic);
        case NodeKind::Index: return eval_index(node);
        case NodeKind::True: bool_stack_.push_back(1); return {};
        case NodeKind::False: bool_stack_.push_back(0); return {};
        case NodeKind::Equal:
        case NodeKind::NotEqual:
        case NodeKind::Superior:
        case NodeKind::SuperiorOrEqual:
        case NodeKind::Inferior:
        case NodeKind::InferiorOrEqual: return children_first(node, &SingleScenarioEvaluator::finish_compare);
        case NodeKind::And:
        case NodeKind::Or:
            if (nd::is_long_chain(node)) return eval_chain(node);
            return children_first(node, &SingleScenarioEvaluator::finish_logic);
        case NodeKind::Not: return children_first(node, &SingleScenarioEvaluator::finish_logic);
        case NodeKind::If: return eval_if(node);
        case NodeKind::For: return eval_for(node);
        case NodeKind::Range: return children_first(node, &SingleScenarioEvaluator::finish_range);
        case NodeKind::Array: return eval_array(node);
    }
    // The switch has no default, so a compiler can warn about a kind without a case; at run time
    // such a node ends here.
    return node_not_implemented();
}

// The cases of const_visit that need more than a call, out of line: its frame is one of every level of a tree.
[[gnu::noinline]] Status SingleScenarioEvaluator::push_literal(const Node& node) {
    // const_visit sends two kinds here, so a node that is not a constant is taken to be a string
    // without a further test.
    if (const auto* c = node.get_if<nd::Constant>()) number_stack_.push_back(Dual::make(c->data.value));
    else string_stack_.push_back(node.get_if<nd::String>()->value);
    return {};
}

[[gnu::noinline]] Status SingleScenarioEvaluator::eval_index(const Node& node) {
    // One set of heights serves both visits, since the array and the index land on different
    // stacks.
    const Heights h = heights();
    if (Status s = eval_list(node.children()); !s) return s;
    if (Status s = const_visit(*node.get_if<nd::Index>()->index); !s) return s;
    return finish_index(node, h);
}

[[gnu::noinline]] Status SingleScenarioEvaluator::eval_variable(const Node& node) {
    const auto& v = node.get_if<nd::Variable>()->data;
    // In target mode eval_assign wants to know which variable is written, so the node is noted and
    // its value not read. Reading it would make the first assignment to an unset variable fail.
    if (assign_target_mode_) {
        assign_target_ = &node;
        return {};
    }
    if (!v.slot) return not_indexed(v.name);
    // The list grows as slots are assigned, so a slot beyond its end means the same as an unset
    // one.
    if (*v.slot >= variables_.size() || variables_[*v.slot].is_unset())
        return MVError::value_not_set(format("Variable {} not initialized", v.name));
    push_value(variables_[*v.slot]);
    return {};
}

// Market values are looked up by the request index stored on the node, in the entry of the current
// event. The index has to be filled in before evaluation; a missing one is an error and is not
// read as request 0.
[[gnu::noinline]] Status SingleScenarioEvaluator::eval_market(const Node& node) {
    switch (node.kind()) {
        case NodeKind::Spot: {
            // One request_index field serves both targets: a currency pair reads the FX values,
            // any other target the spots.
            const auto* s = node.get_if<nd::Spot>();
            if (!s->request_index) return MVError::value_not_set("Spot not indexed");
            MV_TRY(const SimulationData* md, current_market_data());
            MV_TRY(Dual v, std::holds_alternative<nd::CurrencyPair>(s->target) ? md->get_fx(*s->request_index)
                                                                                : md->get_spot(*s->request_index));
            number_stack_.push_back(v);
            return {};
        }
        case NodeKind::Df: {
            const auto* d = node.get_if<nd::Df>();
            if (!d->request_index) return MVError::value_not_set("Df not indexed");
            MV_TRY(const SimulationData* md, current_market_data());
            MV_TRY(Dual v, md->get_df(*d->request_index));
            number_stack_.push_back(v);
            return {};
        }
        default: {
            const auto* r = node.get_if<nd::RateIndex>();
            if (!r->request_index) return MVError::value_not_set("RateIndex not indexed");
            MV_TRY(const SimulationData* md, current_market_data());
            MV_TRY(Dual v, md->get_fwd(*r->request_index));
            number_stack_.push_back(v);
            return {};
        }
    }
}

[[gnu::noinline]] Status SingleScenarioEvaluator::finish_pays(const Node& node, const Heights& h) {
    const auto* p = node.get_if<nd::Pays>();
    if (number_stack_.size() <= h.number) return MVError::evaluation("payment expression produced no numeric value");
    const Dual amount = number_stack_.back();
    number_stack_.pop_back();
    // The amount is discounted from the current event's market data and divided by its numeraire,
    // which makes payments from different events addable. An amount of 100 with a discount factor
    // of 0.9 and a numeraire of 1.25 gives 72.
    MV_TRY(const SimulationData* md, current_market_data());
    if (!p->discount_index) return MVError::value_not_set("Pays not indexed");
    MV_TRY(Dual df, md->get_df(*p->discount_index));
    if (!p->currency) {
        number_stack_.push_back(Dual(amount * df / md->numeraire));
        return {};
    }
    if (!p->fx_index) return MVError::value_not_set("Pays FX not indexed");
    // With an FX rate of 1.1, the same 100 becomes 100 * 0.9 * 1.1 / 1.25 = 79.2.
    MV_TRY(Dual fx, md->get_fx(*p->fx_index));
    number_stack_.push_back(Dual(amount * df * fx / md->numeraire));
    return {};
}

[[gnu::noinline]] Status SingleScenarioEvaluator::finish_binary(const Node& node, const Heights& h) {
    const NodeKind kind = node.kind();
    // Both operands or the missing-operand error, without a Result per operand: this runs for every
    // arithmetic node of every path.
    if (number_stack_.size() < h.number + 2) return missing_operand(kind, "numeric");
    // The right operand was pushed last and comes off first: for 7 - 2 the stack ends in 7, 2.
    // Swapping the two would go unnoticed in sums and products, but not in differences, quotients
    // and powers.
    const Dual right = number_stack_.back();
    number_stack_.pop_back();
    const Dual left = number_stack_.back();
    number_stack_.pop_back();
    switch (kind) {
        case NodeKind::Add: number_stack_.push_back(Dual(left + right)); break;
        case NodeKind::Subtract: number_stack_.push_back(Dual(left - right)); break;
        case NodeKind::Multiply: number_stack_.push_back(Dual(left * right)); break;
        // A zero divisor is no error at this point: 1 / 0 gives infinity and 0 / 0 gives NaN by
        // the floating-point rules, and the value travels on.
        case NodeKind::Divide: number_stack_.push_back(Dual(left / right)); break;
        // Pow is the one kind left, as const_visit and eval_chain send just the five arithmetic
        // kinds here.
        default: number_stack_.push_back(left.pow_expr(right)); break;
    }
    return {};
}

[[gnu::noinline]] Status SingleScenarioEvaluator::finish_unary(const Node& node, const Heights& h) {
    const NodeKind kind = node.kind();
    // A logarithm of a negative number yields NaN without an error; if it ends up as the bound of
    // a range, finish_range refuses it.
    MV_TRY(Dual x, pop_number(h.number, kind));
    switch (kind) {
        case NodeKind::Exp: number_stack_.push_back(x.exp()); break;
        case NodeKind::Ln: number_stack_.push_back(x.ln()); break;
        default: number_stack_.push_back(Dual(-x)); break;
    }
    return {};
}

[[gnu::noinline]] Status SingleScenarioEvaluator::finish_min_max(const Node& node, const Heights& h) {
    const bool is_max = node.kind() == NodeKind::Max;
    const auto& args = node.children();
    if (args.empty() || number_stack_.size() < h.number + args.size()) return missing_operand(node.kind(), "numeric");
    // The arguments are the topmost numbers in written order. For max(3, 8, 5) above two waiting
    // numbers, first is 2 and the running result goes 3, 8, 8; the three are then replaced by one.
    const std::size_t first = number_stack_.size() - args.size();
    Dual result = number_stack_[first];
    for (std::size_t i = first + 1; i < number_stack_.size(); ++i)
        result = is_max ? result.max(number_stack_[i]) : result.min(number_stack_[i]);
    number_stack_.resize(first);
    number_stack_.push_back(result);
    return {};
}

// A smoothed choice over x, a, b and a width eps: b below -eps/2, a above eps/2 and a straight
// line in between. With x = 0.5, a = 10, b = 0 and eps = 2, t is 1.5, which lies between 0 and 2,
// and the result is 10 / 2 * (0.5 + 1) = 7.5.
[[gnu::noinline]] Status SingleScenarioEvaluator::finish_fif(const Node&, const Heights& h) {
    if (number_stack_.size() < h.number + 4) return missing_operand(NodeKind::Fif, "numeric");
    const std::size_t first = number_stack_.size() - 4;
    const Dual x = number_stack_[first];
    const Dual a = number_stack_[first + 1];
    const Dual b = number_stack_[first + 2];
    const Dual eps = number_stack_[first + 3];
    number_stack_.resize(first);
    // The case is chosen on plain numbers. Width zero is tested by itself because the line divides
    // by eps.
    const double e = eps.value();
    const double t = x.value() + e / 2.0;
    if (e == 0.0) {
        // The step at zero width: a from 0 on, b below.
        number_stack_.push_back(x.value() >= 0.0 ? a : b);
    } else if (t > e) {
        number_stack_.push_back(a);
    } else if (t < 0.0 || std::isnan(t)) {
        // A NaN in x ends here as well, in agreement with the zero-width case, where NaN >= 0 is
        // false and b is taken.
        number_stack_.push_back(b);
    } else {
        // Computed on Duals, so inside the band the result depends on x. Outside it the result is
        // a or b alone and has no derivative in x.
        number_stack_.push_back(Dual(b + (a - b) / eps * (x + eps * 0.5)));
    }
    return {};
}

[[gnu::noinline]] Status SingleScenarioEvaluator::eval_cvg(const Node& node) {
    // Three literal texts, as the parser writes them, are read in place: pushing and popping them again on
    // every path gives the same result.
    const auto& args = node.children();
    if (args.size() == 3) {
        const auto* start = args[0].get_if<nd::String>();
        const auto* end = args[1].get_if<nd::String>();
        const auto* counter = args[2].get_if<nd::String>();
        if (start && end && counter) return push_year_fraction(start->value, end->value, counter->value);
    }
    // Arguments that are not plain literals, such as variables holding text, are evaluated onto
    // the string stack first.
    return children_first(node, &SingleScenarioEvaluator::finish_cvg);
}

[[gnu::noinline]] Status SingleScenarioEvaluator::finish_cvg(const Node&, const Heights& h) {
    // Popped from last to first, each with a base that leaves room for the operands below it. With
    // two strings instead of three, the first pop already fails, so no text is read in another's
    // role.
    MV_TRY(std::string counter, pop_string(h.string + 2, NodeKind::Cvg));
    MV_TRY(std::string end_text, pop_string(h.string + 1, NodeKind::Cvg));
    MV_TRY(std::string start_text, pop_string(h.string, NodeKind::Cvg));
    return push_year_fraction(start_text, end_text, counter);
}

Status SingleScenarioEvaluator::push_year_fraction(std::string_view start_text, std::string_view end_text,
                                                   std::string_view counter) {
    // Dates are read year first, as in 2030-01-31; a text that does not parse fails the
    // evaluation.
    MV_TRY(Date start, Date::from_str(start_text, "%Y-%m-%d"));
    MV_TRY(Date end, Date::from_str(end_text, "%Y-%m-%d"));
    // A script names one or two day counters, on every path: the last one read is kept.
    if (!last_counter_ || counter != last_counter_text_) {
        MV_TRY(auto dc, time::daycounter::parse_day_counter(counter));
        // Stored only after the text has parsed, so the kept counter and the kept text describe
        // the same day counter even when a later name is refused.
        last_counter_ = dc;
        last_counter_text_.assign(counter);
    }
    number_stack_.push_back(Dual::make(time::daycounter::year_fraction(*last_counter_, start, end)));
    return {};
}

[[gnu::noinline]] Status SingleScenarioEvaluator::finish_statistic(const Node& node, const Heights& h) {
    const bool is_std = node.kind() == NodeKind::Std;
    const Array values = pop_array_or_empty(h.array);
    MV_CHECK(utils::cancellation::checkpoint_after(values.size()));
    Dual sum = Dual::constant(0.0);
    std::size_t n = 0, seen = 0;
    for (const auto& v : values) {
        if (++seen % kStatisticBlock == 0) MV_CHECK(utils::cancellation::checkpoint_after(kStatisticBlock));
        // Elements that are not numbers count neither in the sum nor in the number of elements:
        // the mean of [1, true, 3] is 4 / 2 = 2.
        if (const Dual* x = v.as_number()) {
            sum = Dual(sum + *x);
            ++n;
        }
    }
    // Also covers an array that has elements but no numbers among them, and keeps the division
    // below from meeting a zero count.
    if (n == 0) return MVError::evaluation(is_std ? std_empty_ : mean_empty_);
    const double count = static_cast<double>(n);
    const Dual mean = Dual(sum / count);
    if (!is_std) {
        number_stack_.push_back(mean);
        return {};
    }
    // The deviation needs the finished mean, hence a second pass. It divides by the count and not
    // by the count less one: for [1, 3] the mean is 2, the squares add up to 2, and the result is
    // the root of 2 / 2, which is 1.
    Dual squares = Dual::constant(0.0);
    seen = 0;
    for (const auto& v : values) {
        if (++seen % kStatisticBlock == 0) MV_CHECK(utils::cancellation::checkpoint_after(kStatisticBlock));
        if (const Dual* x = v.as_number()) {
            const Dual d = Dual(*x - mean);
            squares = Dual(squares + d * d);
        }
    }
    number_stack_.push_back(Dual(squares / count).sqrt());
    return {};
}

[[gnu::noinline]] Status SingleScenarioEvaluator::finish_index(const Node&, const Heights& h) {
    MV_TRY(Dual index, pop_number(h.number, NodeKind::Index));
    const Array values = pop_array_or_empty(h.array);
    // Indexes start at 0 and are rounded: 1.6 on [10, 20, 30] gives k = 2 and the value 30. A
    // negative index reads the first element.
    const double k = whole_index(index.value());
    // Compared as doubles before the cast, because an infinite or huge k has no valid conversion
    // to size_t. An empty array refuses every index.
    if (!(k < static_cast<double>(values.size())))
        return MVError::evaluation(
            format("Array index {} is out of bounds for {} elements", utils::fmt::display(k), values.size()));
    push_value(values[static_cast<std::size_t>(k)]);
    return {};
}

[[gnu::noinline]] Status SingleScenarioEvaluator::finish_compare(const Node& node, const Heights& h) {
    const NodeKind kind = node.kind();
    if (number_stack_.size() < h.number + 2) return missing_operand(kind, "numeric");
    const Dual right = number_stack_.back();
    number_stack_.pop_back();
    const Dual left = number_stack_.back();
    number_stack_.pop_back();
    // Just the plain values are compared; the boolean result carries no derivative.
    const double l = left.value(), r = right.value();
    bool out = false;
    switch (kind) {
        // 0.1 + 0.2 and 0.3 differ by about 5.6e-17 and count as equal. The ordering tests below
        // use no tolerance.
        case NodeKind::Equal: out = std::fabs(l - r) < kEqualTolerance; break;
        case NodeKind::NotEqual: out = std::fabs(l - r) >= kEqualTolerance; break;
        case NodeKind::Superior: out = l > r; break;
        case NodeKind::SuperiorOrEqual: out = l >= r; break;
        case NodeKind::Inferior: out = l < r; break;
        default: out = l <= r; break;
    }
    bool_stack_.push_back(out ? 1 : 0);
    return {};
}

[[gnu::noinline]] Status SingleScenarioEvaluator::finish_logic(const Node& node, const Heights& h) {
    const NodeKind kind = node.kind();
    if (kind == NodeKind::Not) {
        MV_TRY(bool a, pop_bool(h.boolean, kind));
        bool_stack_.push_back(a ? 0 : 1);
        return {};
    }
    // The second operand lies above the first, hence the base one higher. Both sides have been
    // evaluated by now: And and Or do not stop early, so a failing second operand fails the
    // expression even when the first one would decide it.
    MV_TRY(bool b, pop_bool(h.boolean + 1, kind));
    MV_TRY(bool a, pop_bool(h.boolean, kind));
    bool_stack_.push_back((kind == NodeKind::And ? (a && b) : (a || b)) ? 1 : 0);
    return {};
}

[[gnu::noinline]] Status SingleScenarioEvaluator::eval_if(const Node& node) {
    const auto* branch = node.get_if<nd::If>();
    const auto& list = branch->children;
    // The boolean height is enough here; anything the condition leaves on other stacks is cut by
    // the run_statement around this node.
    const std::size_t base = bool_stack_.size();
    if (!list.empty())
        if (Status s = const_visit(list.front()); !s) return s;
    // The truth value popped in place (no result of it kept in this frame, one of every level of nested blocks).
    if (bool_stack_.size() <= base) return operand_missing(NodeKind::If, "boolean");
    const bool condition = bool_stack_.back() != 0;
    bool_stack_.pop_back();
    // The children hold the condition at 0, then the statements of the first branch, then those of
    // the else branch. With 6 children and an else_index of 4, a true condition runs 1 to 3 and a
    // false one 4 and 5.
    const std::size_t else_at = branch->else_index.value_or(list.size());
    if (condition) return run_statements(list, 1, else_at);
    if (branch->else_index) return run_statements(list, else_at, list.size());
    return {};
}

[[gnu::noinline]] Status SingleScenarioEvaluator::eval_for(const Node& node) {
    const auto* loop = node.get_if<nd::For>();
    const std::size_t base = array_stack_.size();
    if (Status s = const_visit(*loop->range); !s) return s;
    // The loop holds its own share of the list. A body that appends to the array it loops over
    // therefore changes a copy, and the loop runs over the elements it began with.
    Array values = pop_array_or_empty(base);
    if (!loop->slot) return loop_not_indexed();
    for (const auto& v : values) {
        // The loop variable is an ordinary slot: after the loop it keeps the last element, and an
        // empty list leaves it as it was.
        if (Status s = next_turn(*loop->slot, v); !s) return s;
        if (Status s = run_statements(loop->children, 0, loop->children.size()); !s) return s;
    }
    return {};
}

// Kept out of eval_for, whose frame is repeated at every level of nested loops, as this message is
// needed on failure alone.
[[gnu::noinline, gnu::cold]] Status SingleScenarioEvaluator::loop_not_indexed() {
    return MVError::value_not_set("Loop variable not indexed");
}

// A loop's turn: a look for a stop, the path's memory, the loop variable.
[[gnu::noinline]] Status SingleScenarioEvaluator::next_turn(std::size_t slot, const Value& v) {
    // Both looks come before the body, so even a loop with an empty body can be stopped and
    // measured.
    MV_CHECK(utils::cancellation::checkpoint());
    MV_CHECK(check_path_memory());
    set_variable(slot, v);
    return {};
}

[[gnu::noinline]] Status SingleScenarioEvaluator::finish_range(const Node&, const Heights& h) {
    // The end was pushed after the start, hence the higher base and the earlier pop.
    MV_TRY(Dual end, pop_number(h.number + 1, NodeKind::Range));
    MV_TRY(Dual start, pop_number(h.number, NodeKind::Range));
    // A bound that is not a number (ln of a negative, 0 / 0) gives no count of steps: read as 0 it would loop
    // once without a word.
    if (std::isnan(start.value()) || std::isnan(end.value()))
        return MVError::evaluation(format("Range from {} to {}: a bound that is not a number (NaN) gives no count "
                                          "of elements; check the expression of the bound",
                                          utils::fmt::display(start.value()), utils::fmt::display(end.value())));
    // The bounds are rounded before counting: 0.6 to 3.4 becomes 1 to 3, which has three elements.
    const double s = whole(start.value());
    const double e = whole(end.value());
    Array out;
    std::size_t n = 0;
    // An end below the start is no error: the array stays empty, and a loop over it makes no
    // turns.
    if (e >= s) {
        // Built only up to a bound: a script cannot ask for more memory than the machine has.
        if (e - s >= static_cast<double>(kMaxRangeLength))
            return MVError::evaluation(format("Range from {} to {} has more than {} elements", utils::fmt::display(s),
                                              utils::fmt::display(e), kMaxRangeLength));
        // Both ends belong to the range: 2 to 5 gives 5 - 2 + 1 = 4 elements, namely 2, 3, 4 and
        // 5.
        n = static_cast<std::size_t>(e - s) + 1;
        Items items;
        items.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            items.push_back(Value::number(Dual::make(s + static_cast<double>(i))));
            // A range of millions takes long on a slow machine: a look every block of its elements.
            if (i % kStatisticBlock == kStatisticBlock - 1) MV_CHECK(utils::cancellation::checkpoint_after(kStatisticBlock));
        }
        out = Array(std::move(items));
    }
    // Pushed before the memory is looked at, so that the check takes the new array into account.
    array_stack_.push_back(std::move(out));
    // A loop of long ranges polls for a stop as often as a loop of short steps.
    MV_CHECK(utils::cancellation::checkpoint_after(n));
    return check_path_memory();
}

[[gnu::noinline]] Status SingleScenarioEvaluator::eval_array(const Node& node) {
    Items out;
    const auto& items = node.children();
    out.reserve(items.size());
    for (const auto& item : items) {
        // Taken afresh for each item, since elements may differ in type: for [1, true] the first
        // is found on the number stack and the second on the boolean one.
        const Heights h = heights();
        if (Status s = const_visit(item); !s) return s;
        if (Status s = take_item(h, out); !s) return s;
    }
    return push_array(out);
}

// An element's value, taken from the stacks into the array being built; out of line, as is the array's pushing,
// so that the frame of nested arrays stays small.
[[gnu::noinline]] Status SingleScenarioEvaluator::take_item(const Heights& h, Items& out) {
    // Items leave the stacks one by one as they are finished, so their order in the array is the
    // written order whatever their types.
    MV_TRY(Value v, take_result(h, NodeKind::Array));
    MV_CHECK(check_nesting(v));
    out.push_back(std::move(v));
    return {};
}

[[gnu::noinline]] Status SingleScenarioEvaluator::push_array(Items& items) {
    array_stack_.push_back(Array(std::move(items)));
    return check_path_memory();
}

// Finds the target by visiting the left side in target mode, evaluates the right side, and then
// stores or appends the value.
[[gnu::noinline]] Status SingleScenarioEvaluator::eval_assign(const Node& node, bool append) {
    const NodeKind kind = node.kind();
    const auto& children = node.children();
    const char* invalid = append ? "Invalid append target" : "Invalid variable assignment";
    // Every assignment records its own target: a target that is not a variable never reuses an earlier one.
    assign_target_ = nullptr;
    if (!children.empty()) {
        // On for the left side alone. The right side has to read values, the target's own old one
        // included, as in x = x + 1.
        assign_target_mode_ = true;
        Status s = const_visit(children[0]);
        // Switched off before a failure is returned; left on, it would make later reads of
        // variables push nothing.
        assign_target_mode_ = false;
        if (!s) return s;
    }
    const Node* target = assign_target_;
    assign_target_ = nullptr;
    // Noted after the target was visited, so what lies above h comes from the right side.
    const Heights h = heights();
    for (std::size_t i = 1; i < children.size(); ++i)
        if (Status s = const_visit(children[i]); !s) return s;
    // Tested after the right side has run, so a failure there is reported ahead of an invalid
    // target.
    if (!target) return MVError::evaluation(invalid);
    const auto& v = target->get_if<nd::Variable>()->data;
    if (!v.slot) return not_indexed(v.name);
    // The shortcut applies when the number stack alone has grown. In any other case take_result
    // chooses by its fixed order, which puts numbers last.
    if (!append && number_stack_.size() > h.number && bool_stack_.size() <= h.boolean &&
        string_stack_.size() <= h.string && array_stack_.size() <= h.array) {
        // A number, the common case on every path: stored in place, without a Value in between.
        const Dual d = number_stack_.back();
        number_stack_.pop_back();
        if (variables_.size() < *v.slot + 1) variables_.resize(*v.slot + 1);
        Value& slot = variables_[*v.slot];
        if (Dual* x = std::get_if<Dual>(&slot.data)) *x = d;
        else slot = Value::number(d);
        return {};
    }
    MV_TRY(Value value, take_result(h, kind));
    if (!append) {
        set_variable(*v.slot, std::move(value));
        return {};
    }
    // The list is resized before the reference is taken, because growth may move the entries and
    // leave slot pointing at freed memory.
    if (variables_.size() < *v.slot + 1) variables_.resize(*v.slot + 1);
    Value& slot = variables_[*v.slot];
    // The first append to an unset variable creates the array, so a script need not assign an
    // empty one beforehand.
    if (slot.is_unset()) {
        MV_CHECK(check_nesting(value));
        Array a;
        a.push_back(std::move(value));
        slot = Value::array(std::move(a));
        return {};
    }
    if (auto* a = std::get_if<Array>(&slot.data)) {
        MV_CHECK(check_nesting(value));
        // Bounded as ranges are: a loop of appends cannot ask for more memory than the machine has.
        if (a->size() >= kMaxRangeLength)
            return MVError::evaluation(format("Array {} would grow beyond {} elements", v.name, kMaxRangeLength));
        // When another value shares the list, this copies it whole, so one append can cost as much
        // as the array is long.
        a->push_back(std::move(value));
        MV_CHECK(utils::cancellation::checkpoint_after(a->size()));  // the list is copied when shared
        return check_path_memory();
    }
    return MVError::evaluation("Append on non-array");
}

}  // namespace marivel::scripting::visitors::evaluator

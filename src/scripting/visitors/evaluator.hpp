#pragma once
// The run-time value of a payoff script and the evaluator that runs a prepared script's events over one
// simulated scenario. Results travel on four typed stacks: each node pushes on the stack of its result's type
// and each consumer pops from the stack of the type it expects.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ad/dual.hpp"
#include "ad/tape.hpp"
#include "scripting/data/simulationdata.hpp"
#include "scripting/nodes/event.hpp"
#include "scripting/nodes/traits.hpp"
#include "scripting/visitors/varindexer.hpp"
#include "time/daycounter.hpp"
#include "utils/errors.hpp"

namespace marivel::scripting::visitors::evaluator {

using ad::dual::Dual;
using data::simulationdata::SimulationData;
using nodes::node::Node;
using nodes::node::NodeKind;
using nodes::node::NodeList;
using time::date::Date;
using varindexer::VariableIndexes;

struct Value;

// The longest array a range may build, and the deepest nesting of arrays in one value.
inline constexpr std::size_t kMaxRangeLength = std::size_t{1} << 20;
inline constexpr std::size_t kMaxArrayDepth = 1000;

namespace detail {
// Bytes held by the element lists of every script array in the process: what a path's arrays take is what
// this grew by since the path started.
inline std::atomic<std::int64_t> array_bytes{0};

template <class T>
struct CountedAllocator {
    using value_type = T;
    CountedAllocator() = default;
    template <class U>
    CountedAllocator(const CountedAllocator<U>&) noexcept {}  // NOLINT(implicit)
    T* allocate(std::size_t n) {
        T* p = std::allocator<T>().allocate(n);
        array_bytes.fetch_add(static_cast<std::int64_t>(n * sizeof(T)), std::memory_order_relaxed);
        return p;
    }
    void deallocate(T* p, std::size_t n) noexcept {
        array_bytes.fetch_sub(static_cast<std::int64_t>(n * sizeof(T)), std::memory_order_relaxed);
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const CountedAllocator<U>&) const noexcept {
        return true;
    }
};
}  // namespace detail

// The element list of an array.
using Items = std::vector<Value, detail::CountedAllocator<Value>>;

// An array value: elements shared on read and copied on the first write to a shared list, so copying an
// array (reading a variable, assigning it, appending it to itself) costs one reference.
class Array {
public:
    Array() = default;
    explicit Array(Items items);

    std::size_t size() const;
    bool empty() const { return size() == 0; }
    const Value& operator[](std::size_t k) const;
    const Value* begin() const;
    const Value* end() const;
    // Arrays inside arrays count their levels: 1 for an array of plain values.
    std::size_t depth() const { return depth_; }
    void push_back(Value v);

private:
    std::shared_ptr<Items> items_;
    std::size_t depth_ = 1;
};

struct Unset {
    friend bool operator==(Unset, Unset) { return true; }
};

// Bool, Number, String, Array or Unset, in this order. Copies are deep; a Number copy shares its tape node.
struct Value {
    enum class Kind { Bool, Number, String, Array, Unset };
    std::variant<bool, Dual, std::string, Array, Unset> data{Unset{}};

    Value() = default;
    static Value boolean(bool b) { return Value(Tag{}, b); }
    static Value number(Dual d) { return Value(Tag{}, std::move(d)); }
    static Value string(std::string s) { return Value(Tag{}, std::move(s)); }
    static Value array(Array a) { return Value(Tag{}, std::move(a)); }

    Kind kind() const { return static_cast<Kind>(data.index()); }
    bool is_number() const { return kind() == Kind::Number; }
    const Dual* as_number() const { return std::get_if<Dual>(&data); }
    const bool* as_bool() const { return std::get_if<bool>(&data); }
    const std::string* as_string() const { return std::get_if<std::string>(&data); }
    const Array* as_array() const { return std::get_if<Array>(&data); }
    bool is_unset() const { return kind() == Kind::Unset; }

private:
    struct Tag {};
    template <class T>
    Value(Tag, T&& v) : data(std::forward<T>(v)) {}
};

using ValueMap = std::unordered_map<std::string, Value>;

class SingleScenarioEvaluator : public nodes::traits::NodeConstVisitor {
public:
    // `variable_count` Unset slots and no scenario.
    explicit SingleScenarioEvaluator(std::size_t variable_count = 0);

    // Runs every event in order, then reports every indexed variable's final value by name.
    Result<ValueMap> visit_events(const nodes::event::EventStream& events, const VariableIndexes& indexes);
    // The events only; the values stay in variables().
    Status run_events(const std::vector<nodes::event::Event>& events);
    Status const_visit(const Node& node) override;

    void set_variable(std::size_t slot, Value value);
    Result<const SimulationData*> current_market_data() const;
    void set_scenario(const std::vector<SimulationData>* scenario) { scenario_ = scenario; }
    // Back to `variable_count` Unset slots and empty stacks, keeping the storage (one evaluator for many paths).
    virtual void reset(std::size_t variable_count);
    // What the path has taken since it started: the nodes it recorded on the thread's tape above the mark, and
    // the growth of the arrays.
    std::int64_t path_bytes() const {
        const auto tape = static_cast<std::int64_t>(tape_->bytes_above_mark()) - tape_at_start_;
        const auto arrays = detail::array_bytes.load(std::memory_order_relaxed) - arrays_at_start_;
        return (tape > 0 ? tape : 0) + (arrays > 0 ? arrays : 0);
    }

    const std::vector<Value>& variables() const { return variables_; }
    std::size_t event_index() const { return event_index_; }

protected:
    struct Heights {
        std::size_t number, boolean, string, array, truth;
    };
    Heights heights() const {
        return {number_stack_.size(), bool_stack_.size(), string_stack_.size(), array_stack_.size(),
                truth_stack_.size()};
    }
    void cut(const Heights& h);
    // A path's memory is looked at each time it has doubled (from kFirstPathLook) and its recorded operations before
    // they near what a tape holds: a path that would outgrow what the process may use, however long its loops,
    // ends in an error naming the limit instead of a failed allocation.
    Status check_path_memory() {
        if (path_bytes() < next_memory_check_) return {};
        return check_path_memory_now();
    }
    Status check_path_memory_now();
    void start_path();
    // One statement: whatever it leaves on the stacks is dropped.
    Status run_statement(const Node& node);
    Status run_statements(const NodeList& list, std::size_t from, std::size_t to);
    Status eval_list(const NodeList& list);

    Result<Dual> pop_number(std::size_t base, NodeKind kind);
    Result<bool> pop_bool(std::size_t base, NodeKind kind);
    Result<std::string> pop_string(std::size_t base, NodeKind kind);
    Array pop_array_or_empty(std::size_t base);
    // An array holding `v` may not nest deeper than kMaxArrayDepth.
    static Status check_nesting(const Value& v);
    // Assign, Append and Array take the value of the first stack that grew since `h`: truth values, texts,
    // arrays, numbers.
    Result<Value> take_result(const Heights& h, NodeKind kind);
    void push_value(const Value& v);

    // A node's own step once its children are evaluated; `h` are the stack heights before them.
    using Finish = Status (SingleScenarioEvaluator::*)(const Node&, const Heights&);
    Status children_first(const Node& node, Finish finish);
    // A chain of two or more binary operators grouped from the left (a + b + c ...), walked in a loop.
    Status eval_chain(const Node& top);
    // The links of the chains being walked, innermost last; kept between calls, so a path allocates nothing.
    std::vector<const Node*> chain_;
    Status finish_binary(const Node& node, const Heights& h);
    Status finish_min_max(const Node& node, const Heights& h);
    Status finish_unary(const Node& node, const Heights& h);
    Status finish_fif(const Node& node, const Heights& h);
    Status finish_statistic(const Node& node, const Heights& h);
    Status finish_index(const Node& node, const Heights& h);
    Status finish_compare(const Node& node, const Heights& h);
    Status finish_logic(const Node& node, const Heights& h);
    Status finish_range(const Node& node, const Heights& h);
    Status finish_pays(const Node& node, const Heights& h);
    Status finish_cvg(const Node& node, const Heights& h);
    Status eval_cvg(const Node& node);
    Status push_year_fraction(std::string_view start_text, std::string_view end_text, std::string_view counter);
    Status eval_if(const Node& node);
    Status next_turn(std::size_t slot, const Value& v);
    static Status loop_not_indexed();
    Status take_item(const Heights& h, Items& out);
    Status push_array(Items& items);
    Status push_literal(const Node& node);
    Status eval_index(const Node& node);
    Status eval_for(const Node& node);
    Status eval_array(const Node& node);
    Status eval_assign(const Node& node, bool append);
    Status eval_market(const Node& node);
    Status eval_variable(const Node& node);

    std::vector<Value> variables_;
    std::vector<Dual> number_stack_;
    std::vector<char> bool_stack_;
    std::vector<std::string> string_stack_;
    std::vector<Array> array_stack_;
    std::vector<Dual> truth_stack_;  // degrees of the fuzzy evaluator
    bool assign_target_mode_ = false;
    const Node* assign_target_ = nullptr;
    const std::vector<SimulationData>* scenario_ = nullptr;
    std::size_t event_index_ = 0;
    Date event_date_;
    std::optional<time::daycounter::DayCounter> last_counter_;
    std::string last_counter_text_;
    // Below it the thread's stack has too little room for a further level of the tree: read once a path (on the
    // thread that runs it), compared at every node.
    const char* stack_floor_ = nullptr;
    const Node* event_root_ = nullptr;  // the tree of the event being run, for the refusal's depth
    [[gnu::noinline, gnu::cold]] Status too_deep(const Node& node) const;
    const ad::tape::Tape* tape_ = nullptr;  // the thread's, where the path runs
    std::int64_t tape_at_start_ = 0;
    std::int64_t arrays_at_start_ = 0;
    // The first look at a path's memory: a look costs about a microsecond, recording this much far longer.
    static constexpr std::int64_t kFirstPathLook = 64 * 1024;
    std::int64_t next_memory_check_ = kFirstPathLook;
    const char* mean_empty_ = "mean of empty array";
    const char* std_empty_ = "std of empty array";
};

// Text of the missing-operand failure: the node kind and the type it expected.
MVError missing_operand(NodeKind kind, const char* type);
// The same failures made out of line, for the frames of the recursion (an error built in a frame takes its room at
// every level): the missing operand, a node kind no evaluator takes, a run stopped.
[[gnu::cold, gnu::noinline]] Status operand_missing(NodeKind kind, const char* type);
[[gnu::cold, gnu::noinline]] Status node_not_implemented();
[[gnu::cold, gnu::noinline]] Status run_stopped();

}  // namespace marivel::scripting::visitors::evaluator

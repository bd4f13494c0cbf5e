#pragma once
// The syntax tree of a payoff script: the parser builds it, the preparation passes rewrite it in place and
// the evaluators read it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "currencies/currency.hpp"
#include "time/date.hpp"
#include "utils/errors.hpp"

namespace marivel::scripting::nodes::node {

using currencies::currency::Currency;
using time::date::Date;

// Declaration order is fixed: a node's kind is the index of its alternative in Node::Data.
enum class NodeKind : std::uint8_t {
    Statements, Variable, Constant, String, Spot, Df, RateIndex, Pays, Add, Subtract, Multiply, Divide, Assign,
    Min, Max, Exp, Pow, Ln, Fif, Cvg, Append, Mean, Std, Index, UnaryMinus, True, False, Equal, NotEqual,
    Superior, SuperiorOrEqual, And, Or, Not, Inferior, InferiorOrEqual, If, For, Range, Array
};
inline constexpr std::size_t kNodeKindCount = 40;

// "Statements", "UnaryMinus", ...
std::string_view name(NodeKind kind);

class Node;
using NodeList = std::vector<Node>;

// One node owned apart from a child list (the index expression of Index, the range of For); copies are deep.
class NodeBox {
public:
    NodeBox() noexcept = default;  // holds nothing, as a moved-from box does
    explicit NodeBox(Node node);
    NodeBox(const NodeBox& other);
    NodeBox& operator=(const NodeBox& other);
    NodeBox(NodeBox&&) noexcept;
    NodeBox& operator=(NodeBox&&) noexcept;
    ~NodeBox();

    Node& operator*() { return *p_; }
    const Node& operator*() const { return *p_; }
    Node* operator->() { return p_.get(); }
    const Node* operator->() const { return p_.get(); }
    // Null for a box that holds nothing.
    Node* get() { return p_.get(); }
    const Node* get() const { return p_.get(); }

private:
    std::unique_ptr<Node> p_;
};

// Data of Variable and Constant.
struct VarData {
    std::optional<std::size_t> slot;  // position in the engine's variable table, set by the indexer
    std::string name;                 // the variable's name; for a constant the text of its value
    NodeList children;                // empty as parsed
    double value = 0.0;               // a constant's number; 0 for a variable
};

// The kinds whose only content is their child list.
template <NodeKind K>
struct ListNode {
    NodeList children;
};

using Statements = ListNode<NodeKind::Statements>;
struct Variable {
    VarData data;
};
struct Constant {
    VarData data;
};
struct String {
    std::string value;
};

struct CurrencyPair {
    Currency first;
    Currency second;
    friend bool operator==(const CurrencyPair&, const CurrencyPair&) = default;
};
struct Spot {
    std::optional<std::size_t> request_index;
    std::variant<CurrencyPair, std::string> target;  // a currency pair or an underlying name
    std::optional<Date> date;
};
struct Df {
    std::optional<std::size_t> request_index;
    std::optional<std::string> curve;
    Date date;
};
struct RateIndex {
    std::optional<std::size_t> request_index;
    std::string name;
    Date start;
    Date end;
};
struct Pays {
    NodeList children;  // the amount expressions
    std::optional<std::size_t> discount_index;
    std::optional<std::size_t> fx_index;
    std::optional<Date> date;
    std::optional<Currency> currency;
};
using Add = ListNode<NodeKind::Add>;
using Subtract = ListNode<NodeKind::Subtract>;
using Multiply = ListNode<NodeKind::Multiply>;
using Divide = ListNode<NodeKind::Divide>;
using Assign = ListNode<NodeKind::Assign>;  // target Variable, value
using Min = ListNode<NodeKind::Min>;
using Max = ListNode<NodeKind::Max>;
using Exp = ListNode<NodeKind::Exp>;
using Pow = ListNode<NodeKind::Pow>;
using Ln = ListNode<NodeKind::Ln>;
using Fif = ListNode<NodeKind::Fif>;
using Cvg = ListNode<NodeKind::Cvg>;        // start, end, day counter: three String nodes
using Append = ListNode<NodeKind::Append>;  // target, value
using Mean = ListNode<NodeKind::Mean>;
using Std = ListNode<NodeKind::Std>;
struct Index {
    NodeList children;  // the indexed expression
    NodeBox index;      // the index expression
};
using UnaryMinus = ListNode<NodeKind::UnaryMinus>;
struct True {};
struct False {};
using Equal = ListNode<NodeKind::Equal>;
using NotEqual = ListNode<NodeKind::NotEqual>;
using Superior = ListNode<NodeKind::Superior>;
using SuperiorOrEqual = ListNode<NodeKind::SuperiorOrEqual>;
using And = ListNode<NodeKind::And>;
using Or = ListNode<NodeKind::Or>;
using Not = ListNode<NodeKind::Not>;
using Inferior = ListNode<NodeKind::Inferior>;
using InferiorOrEqual = ListNode<NodeKind::InferiorOrEqual>;
struct If {
    NodeList children;  // condition, then-statements, else-statements
    std::optional<std::size_t> else_index;  // where the else-branch starts; absent without else
    std::vector<std::size_t> assigned;      // slots assigned inside, ascending; filled by the if processor
};
struct For {
    NodeList children;  // the body
    std::optional<std::size_t> slot;  // of the loop variable, set by the indexer
    std::string name;                 // the loop variable
    NodeBox range;                    // the range expression
};
using Range = ListNode<NodeKind::Range>;  // start, end
using Array = ListNode<NodeKind::Array>;

class Node {
public:
    using Data = std::variant<Statements, Variable, Constant, String, Spot, Df, RateIndex, Pays, Add, Subtract,
                              Multiply, Divide, Assign, Min, Max, Exp, Pow, Ln, Fif, Cvg, Append, Mean, Std, Index,
                              UnaryMinus, True, False, Equal, NotEqual, Superior, SuperiorOrEqual, And, Or, Not,
                              Inferior, InferiorOrEqual, If, For, Range, Array>;

    // An empty Statements node: the tree of an empty script.
    Node() = default;
    template <class T>
        requires(!std::is_same_v<std::decay_t<T>, Node> && std::is_constructible_v<Data, T &&>)
    Node(T&& alternative) : data_(std::forward<T>(alternative)) {}  // NOLINT(implicit): Node n = Add{...};
    // Copies and destruction never recurse, whatever the nesting (a sum of 100,000 terms is a tree that deep down
    // its left operands): a copy keeps its pending nodes in a list, and destruction takes the tree apart in place.
    Node(const Node& other);
    Node(Node&&) noexcept = default;
    Node& operator=(const Node& other);
    Node& operator=(Node&&) noexcept = default;
    ~Node();

    NodeKind kind() const { return static_cast<NodeKind>(data_.index()); }
    Data& data() { return data_; }
    const Data& data() const { return data_; }
    template <class T>
    T* get_if() {
        return std::get_if<T>(&data_);
    }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&data_);
    }

    // The child list, for changing in place: VarData children for Variable, the amounts of Pays, the body of
    // For, the indexed expression of Index. Asking it of Constant, String, Spot, Df, RateIndex, True, False or
    // If is a programming error and stops the process.
    NodeList& children_mut();
    // The same list, read-only, with the same rules.
    const NodeList& children() const;
    // Appends to the child list (for If the condition-and-branches list). Asking it of Constant, String,
    // Spot, Df, RateIndex, True or False is a programming error and stops the process.
    void add_child(Node child);

    // A deep copy: the node, its data and every node it owns.
    Node clone() const { return *this; }

    // The tree of one event's code: the lexer's or the parser's first error, or a Statements root.
    static Result<Node> try_from(std::string_view script);

private:
    Data data_;
};

// Any kind whose content is a child list alone, made from its children.
template <NodeKind K>
Node make(NodeList children) {
    return Node(ListNode<K>{std::move(children)});
}

// A binary operator the parser groups from the left (+ - * / ** and or) with its two operands: a long
// chain of them (a + b + c ...) nests down the first operand only, and every pass walks it in a loop. Inline and
// without a call: the evaluator asks it of every arithmetic node of every path.
inline const NodeList* link_operands(const Node& n) {
    const Node::Data& d = n.data();
    const NodeList* list;
    switch (n.kind()) {
        case NodeKind::Add: list = &std::get_if<Add>(&d)->children; break;
        case NodeKind::Subtract: list = &std::get_if<Subtract>(&d)->children; break;
        case NodeKind::Multiply: list = &std::get_if<Multiply>(&d)->children; break;
        case NodeKind::Divide: list = &std::get_if<Divide>(&d)->children; break;
        case NodeKind::Pow: list = &std::get_if<Pow>(&d)->children; break;
        case NodeKind::And: list = &std::get_if<And>(&d)->children; break;
        case NodeKind::Or: list = &std::get_if<Or>(&d)->children; break;
        default: return nullptr;
    }
    return list->size() == 2 ? list : nullptr;
}

inline bool is_chain_link(const Node& n) { return link_operands(n) != nullptr; }

// A chain of two links or more: a link whose first operand is a link.
inline bool is_long_chain(const Node& n) {
    const NodeList* operands = link_operands(n);
    return operands && is_chain_link((*operands)[0]);
}

// How deep `target` lies in the tree of `root`: the nodes from the root down to it, both counted, a chain of
// operators grouped from the left counted once, as the parser counts it; 0 when it is not in the tree. Walks in a
// loop, for the refusals of walks that ran short of stack.
std::size_t nesting_of(const Node& root, const Node& target);

// Appends to `links` the chain topped by `top` (a chain link), from the top down to the last link, whose first
// operand is no link; returns how many were appended. A recursive walk meets the last link's first operand
// first, then each link's second operand and the link itself, from the bottom up.
template <class N>
std::size_t collect_chain(N& top, std::vector<N*>& links) {
    const std::size_t before = links.size();
    N* n = &top;
    for (;;) {
        links.push_back(n);
        N* left;
        if constexpr (std::is_const_v<N>) left = &n->children()[0];
        else left = &n->children_mut()[0];
        if (!is_chain_link(*left)) break;
        n = left;
    }
    return links.size() - before;
}

}  // namespace marivel::scripting::nodes::node

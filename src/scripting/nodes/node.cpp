#include "scripting/nodes/node.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "scripting/parsing/lexer.hpp"
#include "scripting/parsing/parser.hpp"

namespace marivel::scripting::nodes::node {

namespace {

constexpr std::array<std::string_view, kNodeKindCount> kNames = {
    "Statements", "Variable", "Constant", "String",   "Spot",       "Df",       "RateIndex",
    "Pays",       "Add",      "Subtract", "Multiply", "Divide",     "Assign",   "Min",
    "Max",        "Exp",      "Pow",      "Ln",       "Fif",        "Cvg",      "Append",
    "Mean",       "Std",      "Index",    "UnaryMinus", "True",     "False",    "Equal",
    "NotEqual",   "Superior", "SuperiorOrEqual", "And", "Or",       "Not",      "Inferior",
    "InferiorOrEqual", "If",  "For",      "Range",    "Array",
};
static_assert(std::variant_size_v<Node::Data> == kNodeKindCount);

// Misuse by engine code, never by script text: stop rather than hand out a list that is not there.
[[noreturn]] void misuse(const char* message) {
    std::fprintf(stderr, "marivel: %s\n", message);
    std::abort();
}

template <class Self>
auto* list_of(Self& data, bool for_adding) {
    using List = std::conditional_t<std::is_const_v<Self>, const NodeList, NodeList>;
    return std::visit(
        [for_adding](auto& alt) -> List* {
            using T = std::decay_t<decltype(alt)>;
            if constexpr (std::is_same_v<T, Variable>) {
                return &alt.data.children;
            } else if constexpr (std::is_same_v<T, If>) {
                if (!for_adding) misuse("Cannot get children from if node directly");
                return &alt.children;
            } else if constexpr (requires { alt.children; }) {
                return &alt.children;
            } else {
                const bool add = for_adding;
                if constexpr (std::is_same_v<T, Constant>)
                    misuse(add ? "Cannot add child to constant node" : "Cannot get children from constant node");
                else if constexpr (std::is_same_v<T, String>)
                    misuse(add ? "Cannot add child to string node" : "Cannot get children from string node");
                else if constexpr (std::is_same_v<T, Spot>)
                    misuse(add ? "Cannot add child to spot node" : "Cannot get children from spot node");
                else if constexpr (std::is_same_v<T, Df>)
                    misuse(add ? "Cannot add child to df node" : "Cannot get children from df node");
                else if constexpr (std::is_same_v<T, RateIndex>)
                    misuse(add ? "Cannot add child to rate index node"
                               : "Cannot get children from rate index node");
                else if constexpr (std::is_same_v<T, True>)
                    misuse(add ? "Cannot add child to true node" : "Cannot get children from true node");
                else if constexpr (std::is_same_v<T, False>)
                    misuse(add ? "Cannot add child to false node" : "Cannot get children from false node");
                else
                    static_assert(sizeof(T) == 0, "every kind without a child list is named above");
            }
        },
        data);
}

}  // namespace

std::string_view name(NodeKind kind) {
    const auto i = static_cast<std::size_t>(kind);
    return i < kNames.size() ? kNames[i] : "Statements";
}

NodeBox::NodeBox(Node node) : p_(std::make_unique<Node>(std::move(node))) {}
// A moved-from box holds nothing and copies as such.
NodeBox::NodeBox(const NodeBox& other) : p_(other.p_ ? std::make_unique<Node>(*other.p_) : nullptr) {}
NodeBox& NodeBox::operator=(const NodeBox& other) {
    if (this != &other) p_ = other.p_ ? std::make_unique<Node>(*other.p_) : nullptr;
    return *this;
}
NodeBox::NodeBox(NodeBox&&) noexcept = default;
NodeBox& NodeBox::operator=(NodeBox&&) noexcept = default;
NodeBox::~NodeBox() = default;

namespace {
// The child list of a node whose kind has one (If's included), else null.
template <class N>
auto* list_if_any(N& node) {
    return std::visit(
        [](auto& alt) {
            using T = std::decay_t<decltype(alt)>;
            using List = std::conditional_t<std::is_const_v<N>, const NodeList, NodeList>;
            if constexpr (std::is_same_v<T, Variable> || std::is_same_v<T, Constant>) return static_cast<List*>(&alt.data.children);
            else if constexpr (requires { alt.children; }) return static_cast<List*>(&alt.children);
            else return static_cast<List*>(nullptr);
        },
        node.data());
}

// The node a box of the node holds (an Index's index, a For's range), else null.
template <class N>
auto* boxed(N& node) {
    using Out = std::conditional_t<std::is_const_v<N>, const Node, Node>;
    if (auto* index = node.template get_if<Index>()) return static_cast<Out*>(index->index.get());
    if (auto* loop = node.template get_if<For>()) return static_cast<Out*>(loop->range.get());
    return static_cast<Out*>(nullptr);
}

// The node's own fields, without its children nor what its boxes hold (empty lists, empty boxes). Every field
// of every kind is named here: a field added to a kind is added here too.
Node::Data shell_of(const Node& node) {
    return std::visit(
        [](const auto& alt) -> Node::Data {
            using T = std::decay_t<decltype(alt)>;
            if constexpr (std::is_same_v<T, Variable> || std::is_same_v<T, Constant>)
                return T{VarData{alt.data.slot, alt.data.name, {}, alt.data.value}};
            else if constexpr (std::is_same_v<T, Pays>)
                return Pays{{}, alt.discount_index, alt.fx_index, alt.date, alt.currency};
            else if constexpr (std::is_same_v<T, Index>)
                return Index{{}, NodeBox()};
            else if constexpr (std::is_same_v<T, If>)
                return If{{}, alt.else_index, alt.assigned};
            else if constexpr (std::is_same_v<T, For>)
                return For{{}, alt.slot, alt.name, NodeBox()};
            else if constexpr (requires { alt.children; }) {
                static_assert(sizeof(T) == sizeof(NodeList), "a list kind holds its children alone");
                return T{};
            } else
                return alt;  // String, Spot, Df, RateIndex, True, False: no children
        },
        node.data());
}

bool has_below(const Node& node) {
    const NodeList* list = list_if_any(node);
    return (list && !list->empty()) || boxed(node);
}
}  // namespace

// Each node's own fields first, then its children's, from a list of the nodes still to fill in: every list is
// sized before its elements are handed out, so the places listed stay where they are.
Node::Node(const Node& other) : data_(shell_of(other)) {
    if (!has_below(other)) return;
    std::vector<std::pair<const Node*, Node*>> pending{{&other, this}};
    while (!pending.empty()) {
        const auto [from, to] = pending.back();
        pending.pop_back();
        if (const NodeList* children = list_if_any(*from); children && !children->empty()) {
            NodeList& copies = *list_if_any(*to);
            copies.reserve(children->size());
            for (const Node& child : *children) copies.push_back(Node(shell_of(child)));
            for (std::size_t i = 0; i < children->size(); ++i) pending.emplace_back(&(*children)[i], &copies[i]);
        }
        if (const Node* inner = boxed(*from)) {
            NodeBox box(Node(shell_of(*inner)));
            Node* place = box.get();
            if (auto* index = to->get_if<Index>()) index->index = std::move(box);
            else to->get_if<For>()->range = std::move(box);
            pending.emplace_back(inner, place);
        }
    }
}

Node& Node::operator=(const Node& other) {
    if (this != &other) *this = Node(other);
    return *this;
}

// Taken apart in place, allocating nothing: the node being emptied is `current`; once it has handed out its last
// child it is put aside, and the nodes put aside are linked through their own lists (the place of the child just
// taken out holds the node put aside before), so no list grows beyond what it held. A node with nothing left
// below it dies with no recursion.
Node::~Node() {
    if (!has_below(*this)) return;
    Node current = std::move(*this);  // what stays here holds nothing
    Node aside;                       // the bottom of the nodes put aside
    std::size_t held = 0;
    for (;;) {
        if (NodeList* list = list_if_any(current); list && !list->empty()) {
            Node child = std::move(list->back());
            list->pop_back();
            list->push_back(std::move(aside));  // into the place just freed
            aside = std::move(current);
            current = std::move(child);
            ++held;
            continue;
        }
        if (Node* inner = boxed(current)) {
            Node taken = std::move(*inner);
            current = std::move(taken);
            continue;
        }
        if (held == 0) return;
        NodeList& list = *list_if_any(aside);
        Node below = std::move(list.back());
        list.pop_back();
        current = std::move(aside);
        aside = std::move(below);
        --held;
    }
}

std::size_t nesting_of(const Node& root, const Node& target) {
    std::vector<std::pair<const Node*, std::size_t>> pending{{&root, 1}};
    while (!pending.empty()) {
        const auto [node, level] = pending.back();
        pending.pop_back();
        if (node == &target) return level;
        if (const NodeList* children = list_if_any(*node))
            for (std::size_t i = 0; i < children->size(); ++i) {
                const Node& child = (*children)[i];
                // A chain's links below its top stand on its level.
                const bool same_level = i == 0 && is_chain_link(*node) && is_chain_link(child);
                pending.emplace_back(&child, same_level ? level : level + 1);
            }
        if (const Node* inner = boxed(*node)) pending.emplace_back(inner, level + 1);
    }
    return 0;
}

NodeList& Node::children_mut() { return *list_of(data_, false); }

const NodeList& Node::children() const { return *list_of(data_, false); }

void Node::add_child(Node child) { list_of(data_, true)->push_back(std::move(child)); }

Result<Node> Node::try_from(std::string_view script) {
    MV_TRY(auto tokens, parsing::lexer::tokenize(script));
    return parsing::parser::Parser(std::move(tokens)).parse();
}

}  // namespace marivel::scripting::nodes::node

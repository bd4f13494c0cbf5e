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
// A link of `kind` over the two operands.
Node link_of(NodeKind kind, NodeList operands) {
    switch (kind) {
        case NodeKind::Add: return make<NodeKind::Add>(std::move(operands));
        case NodeKind::Subtract: return make<NodeKind::Subtract>(std::move(operands));
        case NodeKind::Multiply: return make<NodeKind::Multiply>(std::move(operands));
        case NodeKind::Divide: return make<NodeKind::Divide>(std::move(operands));
        case NodeKind::Pow: return make<NodeKind::Pow>(std::move(operands));
        case NodeKind::And: return make<NodeKind::And>(std::move(operands));
        default: return make<NodeKind::Or>(std::move(operands));
    }
}

// A deep copy of `other`: a chain of two or more links is rebuilt from its bottom up, one link at a time.
Node::Data copied(const Node& other) {
    if (!is_long_chain(other)) return other.data();
    std::vector<const Node*> links;
    collect_chain(other, links);
    Node built = links.back()->children()[0];
    for (std::size_t i = links.size(); i-- > 0;) {
        NodeList operands;
        operands.reserve(2);
        operands.push_back(std::move(built));
        operands.push_back(links[i]->children()[1]);
        built = link_of(links[i]->kind(), std::move(operands));
    }
    return std::move(built.data());
}
}  // namespace

Node::Node(const Node& other) : data_(copied(other)) {}

Node& Node::operator=(const Node& other) {
    if (this != &other) *this = Node(other);
    return *this;
}

Node::~Node() {
    // A chain is taken apart from the top, link by link: each link dies with its first operand already
    // moved out, so no destruction runs down the chain.
    if (!is_long_chain(*this)) return;
    Node next = std::move(children_mut()[0]);
    while (is_long_chain(next)) {
        Node deeper = std::move(next.children_mut()[0]);
        next = std::move(deeper);
    }
}

NodeList& Node::children_mut() { return *list_of(data_, false); }

const NodeList& Node::children() const { return *list_of(data_, false); }

void Node::add_child(Node child) { list_of(data_, true)->push_back(std::move(child)); }

Result<Node> Node::try_from(std::string_view script) {
    MV_TRY(auto tokens, parsing::lexer::tokenize(script));
    return parsing::parser::Parser(std::move(tokens)).parse();
}

}  // namespace marivel::scripting::nodes::node

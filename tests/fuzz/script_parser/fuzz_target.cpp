// Fuzz target of the script parser over arbitrary bytes: tokenize, parse, copy and destroy. Any input either
// gives a tree within the nesting limit whose copy matches it, or an engine error from the text; anything
// else stops the process so the fuzzer reports it. A clang build can link this file with libFuzzer alone.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "scripting/nodes/node.hpp"
#include "scripting/parsing/parser.hpp"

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

// Compares two trees node by node and returns the depth of the first.
std::size_t same_tree(const nd::Node& a, const nd::Node& b) {
    if (a.kind() != b.kind()) fail("copy differs in kind");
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
    *tree = nd::Node();  // destroys the original while nothing else refers to it
    return 0;
}

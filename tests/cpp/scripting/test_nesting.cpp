#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <functional>
#include <string>

#include "scripting/nodes/node.hpp"
#include "scripting/parsing/parser.hpp"
#include "script_fixture.hpp"
#include "scripting/support.hpp"

namespace {

namespace nd = marivel::scripting::nodes::node;
using nd::Node;

using scripting_support::repeat;

// Nodes on the longest path from the root, owned index and range expressions included.
std::size_t depth(const Node& n) {
    std::size_t below = 0;
    if (n.kind() != nd::NodeKind::Constant && n.kind() != nd::NodeKind::String && n.kind() != nd::NodeKind::Spot &&
        n.kind() != nd::NodeKind::Df && n.kind() != nd::NodeKind::RateIndex && n.kind() != nd::NodeKind::True &&
        n.kind() != nd::NodeKind::False) {
        const nd::NodeList& list =
            n.kind() == nd::NodeKind::If ? n.get_if<nd::If>()->children : n.children();
        for (const auto& c : list) below = std::max(below, depth(c));
    }
    if (const auto* index = n.get_if<nd::Index>()) below = std::max(below, depth(*index->index));
    if (const auto* loop = n.get_if<nd::For>()) below = std::max(below, depth(*loop->range));
    return 1 + below;
}

// Scripts whose parse reaches a given nesting: (the script at n, n at the deepest accepted script).
struct Shape {
    const char* name;
    std::function<std::string(int)> script;
    int deepest_accepted;
};

const Shape kShapes[] = {
    // Statements, Assign, then one level per parenthesis down to the constant.
    {"parentheses", [](int n) { return "x = " + repeat("(", n) + "1" + repeat(")", n) + ";"; }, 497},
    {"unary minus", [](int n) { return "x = " + repeat("-", n) + "y;"; }, 497},
    {"arrays", [](int n) { return "x = " + repeat("[", n) + repeat("]", n) + ";"; }, 498},
    {"blocks", [](int n) { return repeat("if a {\n", n) + repeat("}\n", n); }, 498},
    {"loops", [](int n) { return repeat("for i in a { ", n) + repeat("} ", n); }, 498},
    // A sum nests for real where each term is parenthesised with the next: two levels a term (the operand, the
    // parenthesis).
    {"nested sums", [](int n) { return "x = " + repeat("1 + (", n) + "1" + repeat(")", n) + ";"; }, 248},
    {"functions", [](int n) { return "x = " + repeat("exp(", n) + "1" + repeat(")", n) + ";"; }, 497},
    {"indexes", [](int n) { return "x = " + repeat("a[", n) + "0" + repeat("]", n) + ";"; }, 497},
    {"methods", [](int n) { return "x = a" + repeat(".mean()", n) + ";"; }, 497},
    {"payments", [](int n) { return repeat("pays ", n) + "1;"; }, 498},
    {"compound", [](int n) { return "x += " + repeat("(", n) + "1" + repeat(")", n) + ";"; }, 496},
};

constexpr const char* kNestingMessage = "Nesting deeper than 500 levels";

TEST(ScriptNesting, LimitSitsAtFiveHundredLevels) {
    for (const auto& shape : kShapes) {
        auto accepted = Node::try_from(shape.script(shape.deepest_accepted));
        ASSERT_TRUE(accepted.ok()) << shape.name << ": " << accepted.error().to_string();
        // Shapes that build a node per level reach exactly 500 levels; parentheses count without a node.
        if (std::string(shape.name) != "parentheses" && std::string(shape.name) != "compound" &&
            std::string(shape.name) != "nested sums") {
            EXPECT_EQ(depth(*accepted), 500u) << shape.name;
        }

        auto refused = Node::try_from(shape.script(shape.deepest_accepted + 1));
        ASSERT_FALSE(refused.ok()) << shape.name;
        const std::string text = refused.error().to_string();
        EXPECT_NE(text.find(kNestingMessage), std::string::npos) << shape.name << ": " << text;
        EXPECT_EQ(refused.error().kind().code, "parsing");
        EXPECT_TRUE(Node::try_from(shape.script(5000)).error().to_string().find(kNestingMessage) !=
                    std::string::npos)
            << shape.name;
    }
}

TEST(ScriptNesting, ErrorStandsAtTheTokenThatPassesTheLimit) {
    // The 498th parenthesis would put the constant at level 501: x (adds nothing), Assign 6, then 498 times
    // OpenParen 9, and the constant's Value(Some(1.0), None) 22 where the limit is met.
    auto sum = Node::try_from("x = " + repeat("(", 498) + "1" + repeat(")", 498) + ";");
    ASSERT_FALSE(sum.ok());
    EXPECT_EQ(sum.error().to_string(),
              "Parsing error: Error at line 1, column " + std::to_string(1 + 6 + 498 * 9 + 22) + ": " + kNestingMessage);
    // The 499th nested block: its condition would sit at level 501.
    auto blocks = Node::try_from(repeat("if a {\n", 499));
    ASSERT_FALSE(blocks.ok());
    EXPECT_EQ(blocks.error().to_string(),
              std::string("Parsing error: Error at line 499, column 18: ") + kNestingMessage);
}

// Runs a function on a thread with a 1 MiB stack.
// One path of `script` on a fake model: "valued" (`read` given its means), or the failure's text, "prepare: "
// before a failure to prepare.
template <class Read>
std::string value_once(const std::string& script, Read&& read) {
    auto engine = marivel::testing::prepare_one(script);
    if (!engine) return "prepare: " + engine.error().to_string();
    marivel::testing::FakeModel model;
    model.paths = 1;
    auto means = engine->evaluate(model, std::nullopt);
    if (!means) return means.error().to_string();
    read(*means);
    return "valued";
}

void on_small_stack(const std::function<void()>& f) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 1 << 20), 0);
    pthread_t thread;
    auto body = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&f)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

TEST(ScriptNesting, DeepestTreesParseCopyAndDieOnAOneMebibyteStack) {
    for (const auto& shape : kShapes) {
        const std::string script = shape.script(shape.deepest_accepted);
        bool parsed = false, copied = false;
        on_small_stack([&] {
            auto tree = Node::try_from(script);
            parsed = tree.ok();
            if (!parsed) return;
            Node copy = tree->clone();
            copied = copy.kind() == nd::NodeKind::Statements && copy.children().size() == tree->children().size();
            tree = Node(nd::True{});  // the original dies here, the copy at the end of the scope
        });
        EXPECT_TRUE(parsed && copied) << shape.name;
    }
}

// The preparation passes and both evaluators recurse as the parser does: the deepest trees of every shape are
// prepared and valued (with the variables they read assigned first) on the same small stack.
TEST(ScriptNesting, DeepestTreesArePreparedAndValuedOnAOneMebibyteStack) {
    const char* prelude = "a = true; y = 1; ";
    const char* arrays = "a = [0]; y = 1; ";
    for (const auto& shape : kShapes) {
        const std::string name = shape.name;
        const bool needs_array = name == "loops" || name == "indexes" || name == "methods";
        for (const char* extra : {"", "if true { } "}) {  // sharp, then smoothed
            const std::string script = std::string(needs_array ? arrays : prelude) + extra + shape.script(shape.deepest_accepted);
            std::string outcome = "not run";
            on_small_stack([&] { outcome = value_once(script, [](const auto&) {}); });
            // Every shape runs to its end or to an evaluation error of its own (never a crash); a result that
            // overflowed is refused.
            EXPECT_TRUE(outcome == "valued" || outcome.rfind("evaluating script event 0", 0) == 0 ||
                        outcome.rfind("Evaluation error: variable 'x' is not finite", 0) == 0)
                << name << ": " << outcome;
        }
    }
}

// Chains of operators grouped from the left are one level however long: 100,000 terms (20,000 for the other
// shapes) parse, copy, die, are prepared and valued (sharp and smoothed) on the small stack, to the value the
// terms add up to.
TEST(ScriptNesting, LongChainsOfOneOperatorAreOneLevelOnAOneMebibyteStack) {
    constexpr int kTerms = 100000;
    constexpr int kShort = 20000;  // the other shapes: long enough to need the loop on this stack
    struct Chain {
        const char* name;
        std::string script;
        const char* variable;
        double expected;
    };
    const Chain chains[] = {
        {"sum", "x = " + repeat("1 + ", kTerms - 1) + "1;", "x", 100000.0},
        {"difference", "x = 20000" + repeat(" - 1", kShort - 1) + ";", "x", 1.0},
        {"product", "x = 1" + repeat(" * 2 * 0.5", kShort / 2) + ";", "x", 1.0},
        {"quotient", "x = 4" + repeat(" / 2 * 2", kShort / 2) + ";", "x", 4.0},
        {"mixed tiers", "x = 0" + repeat(" + 2 * 3 - 4 / 2", kShort / 4) + ";", "x", 4.0 * (kShort / 4)},
        {"powers", "x = 1" + repeat(" ** 1", kShort - 1) + ";", "x", 1.0},
        {"conditions", "a = true; x = 0; if a" + repeat(" and a", kShort - 1) + " { x = 1; }", "x", 1.0},
        {"alternatives", "a = false; x = 0; if a" + repeat(" or a", kShort - 2) + " or true { x = 1; }", "x", 1.0},
        {"chains in nested parentheses",
         "x = " + repeat("(", 400) + repeat("1 + ", kShort - 1) + "1" + repeat(")", 400) + " * 2;", "x", 40000.0},
    };
    for (const auto& chain : chains) {
        for (const char* extra : {"", "if true { } "}) {  // sharp, then smoothed
            const std::string script = std::string(extra) + chain.script;
            std::string outcome = "not run";
            double value = 0.0;
            on_small_stack([&] {
                auto tree = Node::try_from(script);
                if (!tree) {
                    outcome = "parse: " + tree.error().to_string();
                    return;
                }
                Node copy = tree->clone();
                tree = Node(nd::True{});
                outcome = value_once(script, [&](const auto& means) { value = means.at(chain.variable); });
            });
            EXPECT_EQ(outcome, "valued") << chain.name << extra;
            EXPECT_EQ(value, chain.expected) << chain.name << extra;
        }
    }
}

}  // namespace

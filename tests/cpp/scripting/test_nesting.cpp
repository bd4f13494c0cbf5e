#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "death_tests.hpp"
#include "scripting/nodes/node.hpp"
#include "scripting/parsing/parser.hpp"
#include "scripting/visitors/evaluator.hpp"
#include "scripting/visitors/fuzzyevaluator.hpp"
#include "scripting/visitors/ifconditiontransform.hpp"
#include "scripting/visitors/ifprocessor.hpp"
#include "scripting/visitors/varindexer.hpp"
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

// ---- walks bounded by the stack left ---------------------------------------------------------------------------

namespace nesting_test {

namespace visitors = marivel::scripting::visitors;
using marivel::scripting::nodes::event::Event;

// The smallest stack a test asks for: no platform the library runs on starts a thread on less.
constexpr std::size_t kSmallestStack = 128 * 1024;

// Runs `f` on a thread of `stack` bytes.
void on_stack(std::size_t stack, const std::function<void()>& f) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, stack), 0);
    pthread_t thread;
    auto body = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&f)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// The checks of a child process: each failure is written to stderr, and the child's exit code counts them.
int g_failures = 0;
void check(bool ok, const std::string& what) {
    if (ok) return;
    ++g_failures;
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
}
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// `body` in a child process (the test binary run again for this test alone, or forked where it cannot be): a crash,
// or a failed check there, fails the test, with the child's words.
#define MARIVEL_IN_CHILD(body)                                                            \
    do {                                                                                  \
        use_threadsafe_death_tests();                                                     \
        EXPECT_EXIT({ body; std::exit(g_failures == 0 ? 0 : 1); }, ::testing::ExitedWithCode(0), ""); \
    } while (0)

nd::NodeList list_of(nd::Node a) {
    nd::NodeList l;
    l.push_back(std::move(a));
    return l;
}
nd::NodeList list_of(nd::Node a, nd::Node b) {
    nd::NodeList l = list_of(std::move(a));
    l.push_back(std::move(b));
    return l;
}
Node constant(double v) { return nd::Constant{{std::nullopt, "1", {}, v}}; }
Node variable(const char* name, std::size_t slot) { return nd::Variable{{slot, name, {}, 0.0}}; }
// x = value, x in slot 0.
Node assign_x(Node value) { return nd::make<nd::NodeKind::Assign>(list_of(variable("x", 0), std::move(value))); }

// Trees built by hand, each level around the one below (no parser bounds them): the variables carry their slots
// (x 0, the loop variable 1), as the indexer would write them.
struct Built {
    const char* name;
    std::function<Node(Node)> around;  // one level around the tree below
    std::function<Node()> bottom;
    bool statements;                   // a level of statements: the bottom is one, and so is the root
};
const Built kBuilt[] = {
    {"blocks", [](Node in) { return Node(nd::If{list_of(nd::True{}, std::move(in)), std::nullopt, {0}}); },
     [] { return assign_x(constant(1.0)); }, true},
    {"else blocks",
     [](Node in) { return Node(nd::If{list_of(nd::False{}, std::move(in)), std::size_t{1}, {0}}); },
     [] { return assign_x(constant(1.0)); }, true},
    {"loops",
     [](Node in) {
         return Node(nd::For{list_of(std::move(in)), std::size_t{1}, "i",
                             nd::NodeBox(nd::make<nd::NodeKind::Array>(list_of(constant(1.0))))});
     },
     [] { return assign_x(constant(1.0)); }, true},
    {"unary minus", [](Node in) { return nd::make<nd::NodeKind::UnaryMinus>(list_of(std::move(in))); },
     [] { return constant(1.0); }, false},
    {"functions", [](Node in) { return nd::make<nd::NodeKind::Exp>(list_of(std::move(in))); },
     [] { return constant(0.0); }, false},
    {"sums", [](Node in) { return nd::make<nd::NodeKind::Add>(list_of(constant(1.0), std::move(in))); },
     [] { return constant(1.0); }, false},
    {"indexes",
     [](Node in) {
         nd::Index index{list_of(nd::make<nd::NodeKind::Array>(list_of(constant(0.0)))), nd::NodeBox(std::move(in))};
         return Node(std::move(index));
     },
     [] { return constant(0.0); }, false},
    {"conditions", [](Node in) { return nd::make<nd::NodeKind::Not>(list_of(std::move(in))); },
     [] { return Node(nd::True{}); }, false},
    {"payments", [](Node in) { return Node(nd::Pays{list_of(std::move(in)), std::size_t{0}, {}, {}, {}}); },
     [] { return constant(1.0); }, false},
};

// A Statements root over `depth` levels of the shape: blocks directly, expressions assigned to x (conditions as an
// if's condition).
Node built(const Built& b, int depth) {
    Node tree = b.bottom();
    for (int i = 0; i < depth; ++i) tree = b.around(std::move(tree));
    if (!b.statements) {
        if (std::string(b.name) == "conditions")
            tree = nd::If{list_of(std::move(tree), assign_x(constant(1.0))), std::nullopt, {0}};
        else if (std::string(b.name) != "payments")
            tree = assign_x(std::move(tree));
    }
    return nd::make<nd::NodeKind::Statements>(list_of(std::move(tree)));
}

// Whether two trees have the same kinds, lists, boxes and fields that tell the shapes apart, walked in a loop.
bool same_trees(const Node& a, const Node& b) {
    std::vector<std::pair<const Node*, const Node*>> pending{{&a, &b}};
    auto list = [](const Node& n) -> const nd::NodeList* {
        switch (n.kind()) {
            case nd::NodeKind::Constant:
            case nd::NodeKind::String:
            case nd::NodeKind::Spot:
            case nd::NodeKind::Df:
            case nd::NodeKind::RateIndex:
            case nd::NodeKind::True:
            case nd::NodeKind::False: return nullptr;
            case nd::NodeKind::If: return &n.get_if<nd::If>()->children;
            default: return &n.children();
        }
    };
    while (!pending.empty()) {
        const auto [x, y] = pending.back();
        pending.pop_back();
        if (x == y || x->kind() != y->kind()) return false;
        if (const auto* c = x->get_if<nd::Constant>(); c && c->data.value != y->get_if<nd::Constant>()->data.value)
            return false;
        if (const auto* v = x->get_if<nd::Variable>(); v && v->data.slot != y->get_if<nd::Variable>()->data.slot)
            return false;
        if (const auto* i = x->get_if<nd::If>(); i && (i->else_index != y->get_if<nd::If>()->else_index ||
                                                      i->assigned != y->get_if<nd::If>()->assigned))
            return false;
        if (const auto* f = x->get_if<nd::For>()) {
            if (f->slot != y->get_if<nd::For>()->slot || f->name != y->get_if<nd::For>()->name) return false;
            pending.emplace_back(&*f->range, &*y->get_if<nd::For>()->range);
        }
        if (const auto* p = x->get_if<nd::Pays>(); p && p->discount_index != y->get_if<nd::Pays>()->discount_index)
            return false;
        if (const auto* i = x->get_if<nd::Index>()) pending.emplace_back(&*i->index, &*y->get_if<nd::Index>()->index);
        const nd::NodeList* lx = list(*x);
        const nd::NodeList* ly = list(*y);
        if (!lx) continue;
        if (lx->size() != ly->size()) return false;
        for (std::size_t k = 0; k < lx->size(); ++k) pending.emplace_back(&(*lx)[k], &(*ly)[k]);
    }
    return true;
}

constexpr int kFarPastAnyStack = 100000;

// Copying and freeing a tree cannot fail, so neither recurses: 100,000 levels of every shape are copied, compared
// and freed on the smallest stack a thread starts with (each once took a frame a level, a few MiB at this depth).
TEST(ScriptNesting, TreesOfAnyDepthAreCopiedAndFreedOnTheSmallestStack) {
    MARIVEL_IN_CHILD({
        for (const auto& shape : kBuilt) {
            Node tree = built(shape, kFarPastAnyStack);
            Node reference = built(shape, kFarPastAnyStack);
            bool same = false;
            on_stack(kSmallestStack, [&] {
                Node copy = tree;  // copied here, and freed here
                same = same_trees(copy, reference);
                Node assigned;
                assigned = copy;
                same = same && same_trees(assigned, reference);
                tree = Node(nd::True{});  // the original freed here
            });
            check(same, std::string(shape.name) + ": the copy differs from the tree");
            check(tree.kind() == nd::NodeKind::True, shape.name);
        }
    });
}

// A tree deeper than the stack left is refused by every walk that recurses over it, with the depth reached and the
// remedy, and the same walk over a small tree then answers: the indexer, both preparation passes and both
// evaluators, each on 100,000 levels of every shape it walks down, on the main thread's 8 MiB.
struct Walk {
    const char* name;
    const char* doing;  // the refusal's words
    std::function<marivel::Status(Node&, std::size_t slots)> run;
};

marivel::Status run_evaluator(visitors::evaluator::SingleScenarioEvaluator& evaluator, Node& tree) {
    static const std::vector<marivel::scripting::data::simulationdata::SimulationData> scenario(1);
    std::vector<Event> events(1);
    events[0].date = marivel::testing::kScriptRef;
    std::swap(events[0].node, tree);
    evaluator.set_scenario(&scenario);
    auto s = evaluator.run_events(events);
    std::swap(events[0].node, tree);
    return s;
}

const Walk kWalks[] = {
    {"indexer", "indexing a script",
     [](Node& tree, std::size_t) {
         visitors::varindexer::VarIndexer indexer;
         indexer.event_date = marivel::testing::kScriptRef;
         indexer.requests.emplace_back();
         return indexer.visit(tree);
     }},
    {"condition transform", "preparing the conditions of a script",
     [](Node& tree, std::size_t) { return visitors::ifconditiontransform::IfConditionTransform().visit(tree); }},
    {"if processor", "preparing the if blocks of a script",
     [](Node& tree, std::size_t) { return visitors::ifprocessor::IfProcessor().visit(tree); }},
    {"sharp evaluator", "valuing a script",
     [](Node& tree, std::size_t slots) {
         visitors::evaluator::SingleScenarioEvaluator evaluator(slots);
         return run_evaluator(evaluator, tree);
     }},
    {"smoothed evaluator", "valuing a script",
     [](Node& tree, std::size_t slots) {
         visitors::fuzzyevaluator::FuzzyEvaluator evaluator(slots, 1);
         return run_evaluator(evaluator, tree);
     }},
};

// Every walk goes down every shape, but the if processor, which reads no payment's amounts, no assignment's value
// outside an if and no if's condition, and the condition transform, which reads no index expression.
bool walks_down(const Walk& walk, const Built& shape) {
    const std::string w = walk.name, s = shape.name;
    if (w == "if processor") return s == "blocks" || s == "else blocks" || s == "loops";
    if (w == "condition transform") return s != "indexes";
    return true;
}

TEST(ScriptNesting, EveryWalkRefusesATreeDeeperThanTheStackLeftAndAnswersTheNext) {
    MARIVEL_IN_CHILD({
        for (const auto& shape : kBuilt) {
            for (const auto& walk : kWalks) {
                const std::string where = std::string(walk.name) + " over " + shape.name;
                Node deep = built(shape, kFarPastAnyStack);
                const auto s = walk.run(deep, 2);
                if (walks_down(walk, shape)) {
                    const std::string text = s ? std::string("answered") : s.error().to_string();
                    const std::string words = std::string(walk.doing) + " nested more than ";
                    check(has(text, words) && has(text, " levels deep would overrun the ") &&
                              has(text, "threading.stack_size"),
                          where + ": " + text.substr(0, 300));
                    // The depth reached: thousands of levels on 8 MiB, short of the tree's own.
                    const auto at = text.find(words);
                    const long depth = at == std::string::npos ? 0 : std::atol(text.c_str() + at + words.size());
                    check(depth > 1000 && depth < kFarPastAnyStack, where + ": depth " + std::to_string(depth));
                }
                Node small = built(shape, 20);
                const auto next = walk.run(small, 2);
                // Market data are no part of these walks: a payment is refused for want of them, nothing else.
                const bool answered = next || (std::string(shape.name) == "payments" &&
                                               has(next.error().to_string(), "discount factor at index 0"));
                check(answered, where + ", then 20 levels: " + (next ? "" : next.error().to_string()));
            }
        }
    });
}

// The deepest scripts the parser accepts, read on the main thread, then prepared and valued on a thread of the
// smallest stack and one of 256 KiB: each values (x as the flat script gives it) or is refused by a walk with its
// words; the blocks, too deep for what 128 KiB leave, are refused there.
TEST(ScriptNesting, DeepestScriptsArePreparedAndValuedOrRefusedOnSmallStacks) {
    MARIVEL_IN_CHILD({
        const char* prelude = "a = true; y = 1; ";
        const char* arrays = "a = [0]; y = 1; ";
        for (const auto& shape : kShapes) {
            const std::string name = shape.name;
            const bool needs_array = name == "loops" || name == "indexes" || name == "methods";
            for (const char* extra : {"", "if true { } "}) {  // sharp, then smoothed
                const std::string code =
                    std::string(needs_array ? arrays : prelude) + extra + shape.script(shape.deepest_accepted);
                auto stream = marivel::scripting::nodes::event::EventStream::try_from(
                    {{code, marivel::testing::kScriptRef}});
                check(stream.ok(), name + ": parse");
                if (!stream) continue;
                for (const std::size_t stack : {kSmallestStack, std::size_t{256 * 1024}}) {
                    std::string outcome = "not run";
                    auto events = *stream;
                    on_stack(stack, [&] {
                        auto engine = marivel::scripting::runtime::ScriptEngine::new_(
                            std::move(events), marivel::testing::kScriptRef, marivel::testing::Currency::USD,
                            marivel::testing::MarketIndex::SOFR);
                        if (!engine) {
                            outcome = engine.error().to_string();
                            return;
                        }
                        marivel::testing::FakeModel model;
                        model.paths = 1;
                        auto means = engine->evaluate(model, std::nullopt);
                        outcome = means ? "valued" : means.error().to_string();
                    });
                    const std::string where = name + extra + " on " + std::to_string(stack / 1024) + " KiB";
                    const bool refused = has(outcome, " nested more than ") && has(outcome, "levels deep would overrun");
                    check(outcome == "valued" || refused || outcome.rfind("evaluating script event 0", 0) == 0 ||
                              outcome.rfind("Evaluation error: variable 'x' is not finite", 0) == 0,
                          where + ": " + outcome.substr(0, 300));
                    if (name == "blocks" && stack == kSmallestStack) check(refused, where + ": " + outcome.substr(0, 300));
                }
            }
        }
    });
}

}  // namespace nesting_test

}  // namespace

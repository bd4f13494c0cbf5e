/*
 * Checks the syntax tree that the script parser builds: what data parsed nodes carry, who owns
 * their sub-expressions and how child lists may be used. Trees come from `parsed` or are put
 * together by hand, and many are compared through `render`, which turns a whole tree into one line
 * of text. Some expressions, such as a loop's range or an index, are held outside the child list,
 * so copying and adding children are tested on them separately. Asking a leaf for its children
 * ends the process, and the death tests and the visitor at the end are both built around that
 * rule.
 */
#include <gtest/gtest.h>

#include <string>

#include "death_tests.hpp"
#include "render.hpp"
#include "scripting/nodes/node.hpp"
#include "scripting/nodes/traits.hpp"

namespace {

namespace nd = marivel::scripting::nodes::node;
using nd::Node;
using nd::NodeKind;
using marivel::testing::render;

// A script that does not parse is recorded as a failure and gives an empty statement list. On
// success the tree is moved out of the result, not copied.
Node parsed(const std::string& script) {
    auto r = Node::try_from(script);
    if (!r) {
        ADD_FAILURE() << script << ": " << r.error().to_string();
        return nd::make<NodeKind::Statements>({});
    }
    return std::move(r).value();
}

TEST(ScriptTree, ParsedNodesCarryTheirData) {
    // An empty script is valid and still has a root.
    Node empty = parsed("");
    EXPECT_EQ(empty.kind(), NodeKind::Statements);
    EXPECT_TRUE(empty.children().empty());

    Node root = parsed("x = 1;");
    ASSERT_EQ(root.children().size(), 1u);
    const Node& assign = root.children()[0];
    ASSERT_EQ(assign.kind(), NodeKind::Assign);
    // An assignment holds its target as child 0 and its value as child 1.
    const auto* variable = assign.children()[0].get_if<nd::Variable>();
    const auto* constant = assign.children()[1].get_if<nd::Constant>();
    // Fatal, since both pointers are dereferenced below.
    ASSERT_TRUE(variable && constant);
    EXPECT_EQ(variable->data.name, "x");
    // Parsing leaves the slot empty and the value at zero; the tree knows the variable by name
    // alone.
    EXPECT_FALSE(variable->data.slot.has_value());
    EXPECT_EQ(variable->data.value, 0.0);
    EXPECT_TRUE(variable->data.children.empty());
    // A constant keeps its source text as the name beside the number read from it.
    EXPECT_EQ(constant->data.name, "1");
    EXPECT_EQ(constant->data.value, 1.0);
    EXPECT_FALSE(constant->data.slot.has_value());

    // The statement is taken by value because the parsed root is a temporary that is gone after
    // this line.
    Node pay = parsed("pays 1 on \"2024-06-28\" in \"EUR\";").children()[0];
    const auto* pays = pay.get_if<nd::Pays>();
    ASSERT_TRUE(pays);
    // Indices that the script does not mention stay unset.
    EXPECT_FALSE(pays->discount_index || pays->fx_index);
    EXPECT_EQ(pays->date->to_string(), "2024-06-28");
    EXPECT_EQ(*pays->currency, nd::Currency::EUR);

    Node spot = parsed("Spot(\"USD\", \"JPY\");").children()[0];
    ASSERT_TRUE(spot.get_if<nd::Spot>());
    EXPECT_FALSE(spot.get_if<nd::Spot>()->request_index.has_value());
    // Two currency arguments make the target a currency pair, one alternative of a variant.
    EXPECT_EQ(std::get<nd::CurrencyPair>(spot.get_if<nd::Spot>()->target),
              (nd::CurrencyPair{nd::Currency::USD, nd::Currency::JPY}));

    Node branch = parsed("if a { x = 1; }").children()[0];
    ASSERT_TRUE(branch.get_if<nd::If>());
    EXPECT_TRUE(branch.get_if<nd::If>()->assigned.empty());
}

TEST(ScriptTree, CompoundAssignmentHoldsTwoSeparateVariables) {
    Node root = parsed("x += 2;");
    // `x += 2` is parsed as x = x + 2, so x occurs twice: as the target and as the first operand
    // of the addition.
    Node& assign = root.children_mut()[0];
    Node& target = assign.children_mut()[0];
    Node& copy = assign.children_mut()[1].children_mut()[0];
    // The slot is set on the target alone. Were the two nodes shared, the operand would render as
    // x@3 too.
    target.get_if<nd::Variable>()->data.slot = 3;
    EXPECT_FALSE(copy.get_if<nd::Variable>()->data.slot.has_value());
    EXPECT_EQ(render(assign), "Assign(Variable(x@3), Add(Variable(x), Constant(2)))");
}

TEST(ScriptTree, CopiesOwnTheirRangeAndIndexExpressions) {
    Node original = parsed("for i in range(1, n) { x = a[i]; }");
    Node copy = original.clone();
    const std::string before = render(original);
    ASSERT_EQ(render(copy), before);

    // Change the copy's range expression and the index expression inside its body.
    auto* loop = copy.children_mut()[0].get_if<nd::For>();
    ASSERT_TRUE(loop);
    // Child 1 of the range is its upper bound, n in the script.
    loop->range->children_mut()[1].get_if<nd::Variable>()->data.name = "m";
    // The loop body's first statement is the assignment, whose child 1 is `a[i]`.
    auto* index = loop->children[0].children_mut()[1].get_if<nd::Index>();
    ASSERT_TRUE(index);
    // The index expression sits in its own box, which a copy of the child list alone would miss.
    index->index->get_if<nd::Variable>()->data.slot = 7;
    EXPECT_EQ(render(original), before);
    EXPECT_EQ(render(copy), "Statements(For(i in Range(Constant(1), Variable(m)); "
                            "Assign(Variable(x), Index(Variable(a); Variable(i@7)))))");

    // And the other way round, after assignment over an existing tree.
    Node assigned = parsed("y = 1;");
    assigned = original;
    // Emptying the original's range would show in `assigned` if the assignment had shared the box.
    original.children_mut()[0].get_if<nd::For>()->range->children_mut().clear();
    EXPECT_EQ(render(assigned), before);
}

TEST(ScriptTree, ChildListsAndAddingChildren) {
    Node variable = nd::Variable{{std::nullopt, "v", {}, 0.0}};
    variable.add_child(nd::True{});
    EXPECT_EQ(variable.children_mut().size(), 1u);
    EXPECT_EQ(variable.get_if<nd::Variable>()->data.children.size(), 1u);

    Node index = nd::Index{{}, nd::NodeBox(Node(nd::False{}))};
    index.add_child(nd::True{});
    ASSERT_EQ(index.children().size(), 1u);
    EXPECT_EQ(render(index), "Index(True; False)");  // the index expression stays apart

    // Compared as text because an If does not hand out its children directly.
    Node branch = nd::If{{}, std::nullopt, {}};
    branch.add_child(nd::True{});
    branch.add_child(nd::False{});
    EXPECT_EQ(render(branch), "If(True, False)");

    Node loop = nd::For{{}, std::nullopt, "i", nd::NodeBox(Node(nd::True{}))};
    loop.add_child(nd::False{});
    EXPECT_EQ(render(loop), "For(i in True; False)");

    Node pays = nd::Pays{};
    pays.add_child(nd::True{});
    EXPECT_EQ(pays.children().size(), 1u);
}

// Nodes without a child list stop the process when asked for one, and all but If also when given a
// child.
TEST(ScriptTreeDeathTest, MisuseOfChildListsStops) {
    use_threadsafe_death_tests();
    struct Row {
        Node node;
        const char* get;
        const char* add;  // nullptr: adding is allowed
    };
    const Row rows[] = {
        {nd::Constant{{std::nullopt, "1", {}, 1.0}}, "Cannot get children from constant node",
         "Cannot add child to constant node"},
        {nd::String{"s"}, "Cannot get children from string node", "Cannot add child to string node"},
        {nd::Spot{}, "Cannot get children from spot node", "Cannot add child to spot node"},
        {nd::Df{}, "Cannot get children from df node", "Cannot add child to df node"},
        {nd::RateIndex{}, "Cannot get children from rate index node", "Cannot add child to rate index node"},
        {nd::True{}, "Cannot get children from true node", "Cannot add child to true node"},
        {nd::False{}, "Cannot get children from false node", "Cannot add child to false node"},
        {nd::If{}, "Cannot get children from if node directly", nullptr},
    };
    for (const auto& r : rows) {
        // The rows are const, so a copy is needed for the mutating calls. Each EXPECT_DEATH runs
        // its statement in a child process and leaves this copy unchanged.
        Node n = r.node;
        EXPECT_DEATH(n.children_mut(), r.get);
        if (r.add) {
            EXPECT_DEATH(n.add_child(nd::True{}), r.add);
        }
    }
}

// A visitor that renames every variable it reaches, walking the children itself.
class Renamer : public marivel::scripting::nodes::traits::NodeVisitor {
public:
    // Leaves return before `children_mut()`, which would stop the process on them. A variable has
    // a child list and goes on to the loop.
    marivel::Status visit(Node& node) override {
        if (auto* v = node.get_if<nd::Variable>()) v->data.name += "_";
        if (auto* c = node.get_if<nd::Constant>()) {
            if (c->data.value < 0) return marivel::MVError::evaluation("negative constant");
            return {};
        }
        if (node.kind() == NodeKind::String || node.kind() == NodeKind::True) return {};
        // A child's error is passed up at once, so later siblings are not visited and earlier
        // changes stay.
        for (auto& child : node.children_mut()) MV_CHECK(visit(child));
        return {};
    }
};

TEST(ScriptTree, VisitorsChangeNodesAndReportErrors) {
    Node root = parsed("x = y + 1;");
    Renamer renamer;
    ASSERT_TRUE(renamer.visit(root).ok());
    EXPECT_EQ(render(root), "Statements(Assign(Variable(x_), Add(Variable(y_), Constant(1))))");
    // The minus sign is folded into the constant, whose value is -1. The walk renames x first and
    // then fails.
    Node negative = parsed("x = -1;");
    auto status = renamer.visit(negative);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().to_string(), "Evaluation error: negative constant");
}

}  // namespace

/*
 * Checks, stage by stage, how script source becomes a prepared engine. Dated code strings are
 * parsed into trees, variables get slots, market reads get positions in per-event request lists,
 * conditions are rewritten as comparisons with zero, and ifs receive the slots their branches
 * assign. Trees are compared as rendered text, where x@0 is variable x in slot 0; request
 * positions are read from the nodes themselves. Some tests run a visitor directly on a stream or
 * node, others prepare a whole engine and inspect it. An indexer carries its slots and request
 * records across events and walks, so the order of calls shows in the expected numbers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render.hpp"
#include "script_fixture.hpp"
#include "scripting/visitors/ifconditiontransform.hpp"
#include "scripting/visitors/ifprocessor.hpp"
#include "scripting/visitors/varindexer.hpp"

namespace preparation_test {

using namespace marivel::testing;
namespace nd = marivel::scripting::nodes::node;
using marivel::scripting::nodes::event::Event;
using marivel::scripting::visitors::ifconditiontransform::IfConditionTransform;
using marivel::scripting::visitors::ifprocessor::IfProcessor;
using marivel::scripting::visitors::varindexer::VarIndexer;

namespace {

// The result is unwrapped without a check, so callers pass only code that parses. A test that
// expects a parse error calls try_from itself.
EventStream stream(std::vector<CodedEvent> coded) { return EventStream::try_from(std::move(coded)).value(); }

std::string render_events(const EventStream& s) {
    std::string out;
    // An event without code still renders as Statements(), so out is empty only before the first
    // event and the separator falls strictly between events.
    for (const auto& e : s.events) out += (out.empty() ? "" : " | ") + render(e.node);
    return out;
}

// Every If of a tree in pre-order.
void collect_ifs(const nd::Node& n, std::vector<const nd::If*>& out) {
    // If and For are walked through their own children member and return at once, so the generic
    // walk below cannot visit their subtrees a second time.
    if (const auto* b = n.get_if<nd::If>()) {
        // Pushing before descending gives the pre-order that the expected lists rely on: an outer
        // if is entry 0 and the one nested in it entry 1. The pointers borrow from the tree, which
        // must outlive them.
        out.push_back(b);
        for (const auto& c : b->children) collect_ifs(c, out);
        return;
    }
    if (const auto* f = n.get_if<nd::For>()) {
        for (const auto& c : f->children) collect_ifs(c, out);
        return;
    }
    // The listed kinds end the descent. Anything else goes through children(), so a kind for which
    // that call is not valid belongs in this list.
    switch (n.kind()) {
        case nd::NodeKind::Constant:
        case nd::NodeKind::String:
        case nd::NodeKind::Spot:
        case nd::NodeKind::Df:
        case nd::NodeKind::RateIndex:
        case nd::NodeKind::True:
        case nd::NodeKind::False: return;
        default:
            for (const auto& c : n.children()) collect_ifs(c, out);
    }
}

}  // namespace

// ---- events ----

TEST(EventStream, KeepsOrderAndParsesEmptyCode) {
    // The first date is later than the other two. The stream neither sorts nor rejects them; the
    // order of dates is checked when an engine is prepared.
    auto s = stream({{"x = 1;", D("2024-03-01")}, {"", D("2024-02-01")}, {"# only a comment\n", D("2024-02-01")}});
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s.events[0].date, D("2024-03-01"));
    EXPECT_EQ(s.events[1].date, D("2024-02-01"));
    EXPECT_EQ(render(s.events[1].node), "Statements()");
    EXPECT_EQ(render(s.events[2].node), "Statements()");
    // An empty list is a valid stream, although engine preparation refuses a script without
    // events.
    EXPECT_TRUE(EventStream::try_from({}).value().empty());
}

TEST(EventStream, FirstFailureNamesItsEventDate) {
    // The third event is broken too: only the second one's error is reported.
    auto r = EventStream::try_from({{"x = 1;", D("2024-01-10")}, {"x = ;", D("2024-02-10")}, {"y = (", D("2024-03-10")}});
    ASSERT_FALSE(r);
    const std::string text = r.error().to_string();
    // rfind from position 0 can match only at the very start, so a result of 0 means the text
    // begins with this prefix. What follows the line number is left open.
    EXPECT_EQ(text.rfind("parsing script event dated 2024-02-10: Parsing error: Error at line 1", 0), 0u) << text;
}

// ---- variable indexing ----

TEST(VarIndexer, SlotsAreSharedAcrossEventsInOrderOfFirstMeeting) {
    struct Row {
        std::vector<std::string> codes;
        std::string tree;
        std::size_t slots;
    };
    // A slot is given at the first meeting of a name, the target of an assignment before its right
    // side: x = y puts x in 0 and y in 1. In the first row the third event finds x already in slot
    // 0, so only z takes a new one.
    const Row rows[] = {
        {{"x = 1;", "y = 2;", "z = x;"}, "Statements(Assign(Variable(x@0), Constant(1))) | "
                                          "Statements(Assign(Variable(y@1), Constant(2))) | "
                                          "Statements(Assign(Variable(z@2), Variable(x@0)))", 3},
        {{"x = x + 1;"}, "Statements(Assign(Variable(x@0), Add(Variable(x@0), Constant(1))))", 1},
        {{"x = y;"}, "Statements(Assign(Variable(x@0), Variable(y@1)))", 2},
        // The range expression is slotted before the loop variable, the body after it.
        {{"for i in [a] { b = i; }"},
         "Statements(For(i in Array(Variable(a@0)); Assign(Variable(b@2), Variable(i@1))))", 3},
    };
    for (const auto& row : rows) {
        std::vector<CodedEvent> coded;
        for (const auto& c : row.codes) coded.push_back({c, kScriptRef});
        auto s = stream(coded);
        // Slots persist in an indexer, so a shared one would carry the numbering of one row into
        // the next.
        VarIndexer indexer;
        ASSERT_TRUE(indexer.visit_events(s));
        EXPECT_EQ(render_events(s), row.tree);
        EXPECT_EQ(indexer.get_variable_indexes().size(), row.slots);
        // An event gets its request record even when it asks for no market data.
        EXPECT_EQ(indexer.requests.size(), row.codes.size());
    }
}

TEST(VarIndexer, RequestsPerEventWithTheirPositions) {
    auto s = stream({{"a = Spot(\"EUR\", \"GBP\"); b = Spot(\"EUR\", \"GBP\"); c = Spot(\"ACME\");", D("2024-02-01")},
                     {"d = Spot(\"EUR\", \"GBP\", \"2024-02-20\"); e = Df(\"2024-06-01\"); f = Df(\"2024-06-01\", \"NOPE\");",
                      D("2024-03-01")},
                     {"g = RateIndex(\"SOFR\", \"2024-04-01\", \"2024-07-01\"); pays 1; pays 2 in \"USD\";", D("2024-04-01")},
                     {"h = 1;", D("2024-05-01")}});
    VarIndexer indexer;
    indexer.set_local_currency(Currency::USD);
    // The indexer is moved into this call and assigned back from its result, unlike the currency,
    // which is set in place. Both must be there before the walk, because the Df without a curve
    // and the payments below depend on them.
    indexer = std::move(indexer).with_local_market_index(MarketIndex::SOFR);
    ASSERT_TRUE(indexer.visit_events(s));
    const auto& r = indexer.requests;
    ASSERT_EQ(r.size(), 4u);
    // Two spots on one pair take positions 0 and 1; the next event starts again at 0.
    using marivel::scripting::request::FxRequest;
    // Spot("EUR", "GBP") puts the second currency first in the request. Equal requests are not
    // merged, and without a date argument the event date is used.
    EXPECT_EQ(r[0].fx_requests, (std::vector<FxRequest>{{D("2024-02-01"), Currency::GBP, Currency::EUR},
                                                        {D("2024-02-01"), Currency::GBP, Currency::EUR}}));
    ASSERT_EQ(r[0].spot_requests.size(), 1u);
    EXPECT_EQ(r[0].spot_requests[0].market_index, MarketIndex::equity("ACME"));
    const auto& assigns = s.events[0].node.children();
    EXPECT_EQ(assigns[1].children()[1].get_if<nd::Spot>()->request_index, std::optional<std::size_t>(1));
    // Positions count separately in each request list: this is the third Spot of the event but the
    // first in spot_requests, hence 0.
    EXPECT_EQ(assigns[2].children()[1].get_if<nd::Spot>()->request_index, std::optional<std::size_t>(0));
    // The explicit date 2024-02-20 replaces the event date 2024-03-01.
    EXPECT_EQ(r[1].fx_requests, (std::vector<FxRequest>{{D("2024-02-20"), Currency::GBP, Currency::EUR}}));
    EXPECT_EQ(s.events[1].node.children()[0].children()[1].get_if<nd::Spot>()->request_index,
              std::optional<std::size_t>(0));
    // Df without a curve uses the script's index; an unknown curve name still names an index.
    ASSERT_EQ(r[1].discount_requests.size(), 2u);
    EXPECT_EQ(r[1].discount_requests[0].market_index, MarketIndex::SOFR);
    EXPECT_EQ(r[1].discount_requests[1].market_index, MarketIndex::other("NOPE"));
    // Discount requests that come from Df do not mark the event as paying.
    EXPECT_FALSE(r[1].has_payments);
    // A payment without currency: one discount request; in the script's own currency: one more FX request.
    ASSERT_EQ(r[2].forward_rate_requests.size(), 1u);
    EXPECT_EQ(r[2].forward_rate_requests[0].fixing_date, D("2024-04-01"));
    EXPECT_EQ(r[2].forward_rate_requests[0].end_date, D("2024-07-01"));
    // These two belong to the two payments. RateIndex adds none here; the discounts for forward
    // rates appear only in the engine's flat list.
    EXPECT_EQ(r[2].discount_requests.size(), 2u);
    EXPECT_EQ(r[2].fx_requests, (std::vector<FxRequest>{{D("2024-04-01"), Currency::USD, Currency::USD}}));
    EXPECT_TRUE(r[2].has_payments);
    const auto* second_pay = s.events[2].node.children()[2].get_if<nd::Pays>();
    // The second payment is second among the discounts but first among the FX requests, since the
    // payment without a currency made no FX request.
    EXPECT_EQ(second_pay->discount_index, std::optional<std::size_t>(1));
    EXPECT_EQ(second_pay->fx_index, std::optional<std::size_t>(0));
    // No market data: a record with four empty lists.
    EXPECT_EQ(r[3], marivel::scripting::request::SimulationDataRequest{});

    // A second walk leaves indexed nodes alone: only new empty records (with the payment flag).
    ASSERT_TRUE(indexer.visit_events(s));
    // Records are appended, not replaced: 4 + 4 = 8, so entry 4 + 2 = 6 is the second record of
    // the paying event. The nodes keep the positions they got in the first walk.
    ASSERT_EQ(indexer.requests.size(), 8u);
    EXPECT_TRUE(indexer.requests[4].fx_requests.empty());
    EXPECT_TRUE(indexer.requests[6].discount_requests.empty());
    EXPECT_TRUE(indexer.requests[6].has_payments);
}

TEST(VarIndexer, Failures) {
    // The two flags say which local settings the indexer has; each row lacks exactly one.
    struct Row {
        const char* code;
        bool local_index;
        bool local_currency;
        const char* error;
    };
    const Row rows[] = {
        {"x = Df(\"2024-06-01\");", false, true,
         "indexing script event dated 2024-03-01: Value not set error: Local market index is not set"},
        {"pays 1;", false, true, "indexing script event dated 2024-03-01: Value not set error: Local market index is not set"},
        {"pays 1 in \"EUR\";", true, false,
         "indexing script event dated 2024-03-01: Value not set error: Local currency is not set"},
    };
    for (const auto& row : rows) {
        auto s = stream({{"a = 1;", D("2024-02-01")}, {row.code, D("2024-03-01")}});
        VarIndexer indexer;
        if (row.local_currency) indexer.set_local_currency(Currency::USD);
        // The market index has to be taken away explicitly with nullopt, whereas a missing
        // currency is simply never set.
        if (!row.local_index) indexer = std::move(indexer).with_local_market_index(std::nullopt);
        auto r = indexer.visit_events(s);
        ASSERT_FALSE(r) << row.code;
        EXPECT_EQ(r.error().to_string(), row.error);
        EXPECT_EQ(indexer.get_variable_indexes().at("a"), 0u);  // what came before stays
        // The record of the failing event is added before its nodes are visited, so it remains
        // after the error beside that of the first event.
        EXPECT_EQ(indexer.requests.size(), 2u);
    }
    // Nodes visited outside an event walk.
    auto spot = nd::Node::try_from("x = Spot(\"ACME\");").value();
    // Only an event walk supplies a date and a request record. This Spot has no date of its own
    // and stops at the missing date; the Df below brings one, so it gets as far as the missing
    // record.
    EXPECT_EQ(VarIndexer().visit(spot).error().to_string(), "Value not set error: Event date is not set");
    auto df = nd::Node::try_from("x = Df(\"2024-06-01\");").value();
    EXPECT_EQ(VarIndexer().visit(df).error().to_string(), "Not found error: No market requests found");
}

// ---- condition transform ----

TEST(IfConditionTransform, ComparisonsBecomeDifferencesWithZero) {
    struct Row {
        const char* code;
        const char* tree;
    };
    // The sides swap for < and <= so that one "greater" form serves both directions: with a = 1
    // and b = 3, a < b becomes 3 - 1 > 0. Strictness is kept, and a comparison that already has 0
    // on the right is still wrapped in a subtraction. The number in [else n] is the child position
    // where the else branch starts: the condition is child 0, so an empty then branch gives 1 and
    // a single statement gives 2.
    const Row rows[] = {
        {"if a < b { }", "Statements(If(Superior(Subtract(Variable(b), Variable(a)), Constant(0))))"},
        {"if a <= b { }", "Statements(If(SuperiorOrEqual(Subtract(Variable(b), Variable(a)), Constant(0))))"},
        {"if a != b { }", "Statements(If(Not(Equal(Subtract(Variable(a), Variable(b)), Constant(0)))))"},
        {"if x > 0 { }", "Statements(If(Superior(Subtract(Variable(x), Constant(0)), Constant(0))))"},
        {"if a >= b { }", "Statements(If(SuperiorOrEqual(Subtract(Variable(a), Variable(b)), Constant(0))))"},
        {"if a < b and c == d { }",
         "Statements(If(And(Superior(Subtract(Variable(b), Variable(a)), Constant(0)), "
         "Equal(Subtract(Variable(c), Variable(d)), Constant(0)))))"},
        {"if a < b or true { }",
         "Statements(If(Or(Superior(Subtract(Variable(b), Variable(a)), Constant(0)), True)))"},
        {"if true { } else { }", "Statements(If[else 1](True))"},
        // Outside conditions nothing changes; nested ifs in branches and loops are transformed.
        {"x = a < b;", "Statements(Assign(Variable(x), Inferior(Variable(a), Variable(b))))"},
        {"if true { if a < b { } } else { for i in [1] { if c == d { } } }",
         "Statements(If[else 2](True, If(Superior(Subtract(Variable(b), Variable(a)), Constant(0))), "
         "For(i in Array(Constant(1)); If(Equal(Subtract(Variable(c), Variable(d)), Constant(0))))))"},
    };
    for (const auto& row : rows) {
        // These trees are parsed without an indexer, so the variables render without a slot.
        auto tree = nd::Node::try_from(row.code).value();
        ASSERT_TRUE(IfConditionTransform().visit(tree));
        EXPECT_EQ(render(tree), row.tree) << row.code;
    }
}

TEST(IfConditionTransform, MovedOperandsKeepTheirAnnotations) {
    auto engine = prepare_one("x = 1; if Spot(\"ACME\") < x { y = 1; }").value();
    // The first child of an If is its condition; the branch statements follow it.
    const auto& cond = engine.events().events[0].node.children()[1].get_if<nd::If>()->children[0];
    ASSERT_EQ(render(cond), "Superior(Subtract(Variable(x@0), Spot(\"ACME\")), Constant(0))");
    // Turning < around moves the Spot from the left side to the right operand of the subtraction,
    // and its request position has to move with it.
    EXPECT_EQ(cond.children()[0].children()[1].get_if<nd::Spot>()->request_index, std::optional<std::size_t>(0));
    // The zero operand is the parser's literal 0.
    const auto* zero = cond.children()[1].get_if<nd::Constant>();
    EXPECT_EQ(zero->data.name, "0");
    EXPECT_FALSE(zero->data.slot);
}

// ---- if processor ----

TEST(IfProcessor, AssignedSlotsAndDepth) {
    struct Row {
        const char* code;
        std::vector<std::vector<std::size_t>> lists;  // per If in pre-order
        std::size_t depth;
    };
    // In the second row y has slot 0 and x slot 1, so the list is {0, 1} although x is assigned
    // first. Depth measures nesting, not the number of ifs: two side by side give 1, one inside
    // another gives 2.
    const Row rows[] = {
        {"x = 1;", {}, 0},
        // Slots ascending whatever the order; one entry for a variable assigned in both branches.
        {"y = 0; x = 0; if c > 0 { x = 1; y = 2; } else { y = 3; }", {{0, 1}}, 1},
        // The outer list holds the inner one's slots, not the other way round.
        {"a = 0; b = 0; if a > 0 { a = 1; if b > 0 { b = 1; } }", {{0, 1}, {1}}, 2},
        {"if a > 0 { b = 1; } if a > 0 { c = 1; }", {{1}, {2}}, 1},
        // Reads of the condition and payments without target add nothing; loop variables are not listed.
        {"a = 0; if a > b { pays a; for i in [a] { c = i; } }", {{0, 3}}, 1},
        {"if true { }", {{}}, 1},
    };
    for (const auto& row : rows) {
        auto engine = prepare_one(row.code).value();
        EXPECT_EQ(engine.max_if_depth(), row.depth) << row.code;
        std::vector<const nd::If*> ifs;
        collect_ifs(engine.events().events[0].node, ifs);
        // This must stop the test on a mismatch, because the loop below uses the same index for
        // both lists.
        ASSERT_EQ(ifs.size(), row.lists.size()) << row.code;
        for (std::size_t i = 0; i < ifs.size(); ++i) EXPECT_EQ(ifs[i]->assigned, row.lists[i]) << row.code << " #" << i;
    }
    // Across events the depth does not add up; a second run rewrites the same lists.
    auto engine = prepare({{"if a > 0 { b = 1; }", kScriptRef}, {"if a > 0 { c = 1; }", kScriptRef}}).value();
    EXPECT_EQ(engine.max_if_depth(), 1u);
    auto tree = nd::Node::try_from("a = 0; if a > 0 { a = 1; if b > 0 { b = 1; } }").value();
    VarIndexer indexer;
    auto s = stream({{"a = 0; if a > 0 { a = 1; if b > 0 { b = 1; } }", kScriptRef}});
    ASSERT_TRUE(indexer.visit_events(s));
    // Two fresh processors walk the same tree, so the second one meets lists that are already
    // filled. Appending instead of rewriting would leave duplicates in them.
    IfProcessor first, second;
    ASSERT_TRUE(first.visit(s.events[0].node));
    ASSERT_TRUE(second.visit(s.events[0].node));
    std::vector<const nd::If*> ifs;
    collect_ifs(s.events[0].node, ifs);
    EXPECT_EQ(ifs[0]->assigned, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(second.max_depth, 2u);
    // A completed walk leaves no open set behind, even after nested ifs.
    EXPECT_TRUE(second.assigned_sets.empty());
}

// ---- engine preparation ----

TEST(ScriptEngine, DateChecksInOrder) {
    struct Row {
        std::vector<CodedEvent> events;
        const char* error;
    };
    // The second row breaks both date rules, and the reference date error wins. The third row
    // breaks only the ordering, which shows that this check comes later.
    const Row rows[] = {
        {{}, "Invalid value error: a script must contain at least one event"},
        {{{"", D("2024-03-01")}, {"", D("2024-01-01")}},
         "Invalid value error: scripted event dates cannot precede the reference date"},
        {{{"", D("2024-03-01")}, {"", D("2024-02-01")}}, "Invalid value error: scripted events must be ordered by date"},
    };
    for (const auto& row : rows) {
        auto r = prepare(row.events);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), row.error);
    }
    // On the reference date, and several events on one date, are accepted.
    EXPECT_TRUE(prepare({{"", kScriptRef}, {"", kScriptRef}, {"", D("2024-02-01")}}));
}

TEST(ScriptEngine, FlatRequestsAndResponseMaps) {
    auto engine = prepare({{"a = 1;", D("2024-02-01")},
                           {"f = RateIndex(\"SOFR\", \"2024-03-01\", \"2024-06-01\") + "
                            "RateIndex(\"ESTR\", \"2024-03-01\", \"2024-03-01\"); x pays f in \"EUR\"; s = Spot(\"ACME\");",
                            D("2024-03-01")},
                           {"", D("2024-04-01")}})
                      .value();
    using M = marivel::scripting::runtime::EventResponseMap;
    using R = marivel::scripting::runtime::Range;
    const auto& maps = engine.response_maps();
    ASSERT_EQ(maps.size(), 3u);
    // Each range is an offset into the flat request list and a count. An event without requests
    // has empty ranges that start where the list then stands, here 0.
    EXPECT_EQ(maps[0], (M{R{0, 0}, R{0, 0}, R{0, 0}, R{0, 0}, R{0, 0}, 0}));
    // One discount, two forwards, their two discounts on the script's index, one FX, one spot.
    EXPECT_EQ(maps[1], (M{R{0, 1}, R{1, 2}, R{3, 2}, R{5, 1}, R{6, 1}, 0}));
    // The previous event fills positions 0 to 6 (1 + 2 + 2 + 1 + 1 = 7), so this empty event
    // starts at 7, one past the last request. The final number agrees with the event's first
    // position: 0, 0 and 7.
    EXPECT_EQ(maps[2], (M{R{7, 0}, R{7, 0}, R{7, 0}, R{7, 0}, R{7, 0}, 7}));
    const auto& reqs = engine.simulation_requests();
    ASSERT_EQ(reqs.size(), 7u);
    // A flat request carries the kind of data asked for and leaves the others unset, so its kind
    // is told by which member is present.
    EXPECT_TRUE(reqs[0].discount && !reqs[0].forward_rate);
    EXPECT_EQ(reqs[1].forward_rate->market_index, MarketIndex::SOFR);
    EXPECT_EQ(reqs[2].forward_rate->market_index, MarketIndex::ESTR);
    EXPECT_EQ(reqs[3].discount->market_index, MarketIndex::SOFR);
    EXPECT_EQ(reqs[3].discount->date, D("2024-06-01"));  // the period end
    // The second rate's period starts and ends on 2024-03-01, so its discount falls on the event
    // date itself.
    EXPECT_EQ(reqs[4].discount->date, D("2024-03-01"));
    EXPECT_TRUE(reqs[5].fx && reqs[6].spot);
    // These are the dates of the events that ask, not of the data wanted: request 3 is listed
    // under 2024-03-01 although its discount date is 2024-06-01.
    EXPECT_EQ(engine.request_dates(), std::vector<Date>(7, D("2024-03-01")));
    // The per-event records stay beside the flat list, including the two without requests.
    EXPECT_EQ(engine.data_requests().size(), 3u);
    EXPECT_EQ(engine.max_if_depth(), 0u);
    // The four are a, f, x and s; x counts because it is the target of the payment.
    EXPECT_EQ(engine.variable_count(), 4u);
}

}  // namespace preparation_test

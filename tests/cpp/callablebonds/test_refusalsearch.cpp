// What a refusal on the Fourier grid names where no grid of its own holds the bond: the tree engine, only where its
// values on four grids, each with twice the steps of the one before, fall as a first-order error does.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pricers/fixedincome/fouriermeasures.hpp"

namespace test_refusalsearch {

using namespace marivel;
namespace detail = pricers::fixedincome::backwardfourierevolutionbondpricer::detail;
using core::pricerconfiguration::TimeGridConfiguration;
using time::daycounter::DayCounter;

// A tree whose value at s steps a year is given, and the grids the search asked it for.
struct Tree {
    double (*value)(std::uint64_t);
    std::vector<std::uint64_t> asked;
};

detail::TimeRoad road_of(Tree& tree) {
    detail::TimeRoad road;
    road.tree = [&tree](const TimeGridConfiguration& grid, std::uint64_t) -> Result<detail::TimedValue> {
        tree.asked.push_back(grid.steps_per_year);
        return detail::TimedValue{tree.value(grid.steps_per_year), grid.steps_per_year, 0.0};
    };
    return road;
}

// Its error 0.01 / s of a bond of size 1: the differences 2.6e-5 between 192 and 384 steps a year (within half
// the bound), 5.2e-5 and 1.04e-4 before, each half the one before.
double first_order(std::uint64_t s) { return 1.0 + 0.01 / static_cast<double>(s); }
// The same on the three finest grids, but at 48 steps a year the value at 96: the first of the three differences
// before 384 is no fall at all (0, then 5.2e-5), so the four grids do not converge as a first-order error does.
double biased_at_48(std::uint64_t s) { return first_order(s == 48 ? 96 : s); }

TEST(RefusalSearch, TheTreeIsNamedOnlyWhereItsFourGridsFallAsAFirstOrderError) {
    const TimeGridConfiguration asked{48, 20000, DayCounter::Actual365};
    struct Row {
        double (*value)(std::uint64_t);
        bool holds;
        const char* text;
    };
    const Row rows[] = {
        {first_order, true,
         "the tree engine at time_grid steps_per_year 384 values it to about 2.6e-05 (measured against 192 steps a "
         "year, 96 steps a year and 48 steps a year)"},
        {biased_at_48, false,
         "the tree engine measures none of its grids, and its values at 192 steps a year and 384 steps a year differ "
         "by 2.6e-05 of the bond's discounted cashflows"},
    };
    for (const auto& row : rows) {
        Tree tree{row.value, {}};
        const auto found = detail::tree_remedy(road_of(tree), asked, 1.0);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->holds, row.holds) << found->text;
        EXPECT_EQ(found->text, row.text);
        // Every grid it names was valued, from the asked steps (at most 12) up.
        EXPECT_EQ(tree.asked, (std::vector<std::uint64_t>{12, 24, 48, 96, 192, 384}));
    }
}

}  // namespace test_refusalsearch

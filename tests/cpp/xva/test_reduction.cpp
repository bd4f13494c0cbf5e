/*
 * Checks two steps that turn simulated paths into results, using small numbers worked out by hand:
 * averaging a cube into exposure profiles, and folding the results of several chunks into one. A
 * chunk holds paths by netting set, then values by netting set and factory, then labelled
 * sensitivities. The reduction appends the paths and adds up the other two.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "date_literals.hpp"
#include "xva/visitors/exposureevaluator.hpp"

namespace marivel::xva::visitors::exposureevaluator {
namespace {

using marivel::testing::D;

TEST(NpvCube, ExposureProfiles) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Rows are paths and columns are dates. On date 0 the paths are 10 and -4: the positive part
    // averages 10 / 2 = 5, the negative part -4 / 2 = -2, and the two add up to the mean 3.
    NpvCube cube{"A", {D("2025-01-01"), D("2025-02-01"), D("2025-03-01")}, {{10, 0, nan}, {-4, 6, 2}}};
    const auto p = cube.exposure_profiles();
    EXPECT_EQ(p.epe[0], 5.0);
    EXPECT_EQ(p.ene[0], -2.0);
    EXPECT_EQ(p.ee[0], 3.0);
    EXPECT_EQ(p.epe[1], 3.0);
    EXPECT_EQ(p.ene[1], 0.0);
    // A NaN path value counts 0 in EPE and ENE (still divided by both paths) and makes EE NaN.
    EXPECT_EQ(p.epe[2], 1.0);
    EXPECT_EQ(p.ene[2], 0.0);
    EXPECT_TRUE(std::isnan(p.ee[2]));
    EXPECT_EQ(cube.epe(), p.epe);
    EXPECT_EQ(cube.ene(), p.ene);
}

TEST(Reduction, FoldsChunksInOrder) {
    FactoryMap factories;
    factories["A"].push_back(std::make_unique<aggregator::CvaFactory>());
    factories["A"].push_back(std::make_unique<aggregator::FvaFactory>());
    const std::vector<std::string> names{"A", "B"};  // B has no factories
    const std::vector<Date> dates{D("2025-01-01"), D("2025-02-01")};
    // The outer index of paths and values follows names, so B has one path here and two in c2,
    // with an empty list of values in both.
    ChunkResult c1{{{{1, 2}, {3, 4}}, {{5, 6}}}, {{0.5, 0.25}, {}}, {{"A.CVA.recovery", 1.0}, {"EUR.1Y", 2.0}, {"A.CVA.recovery", 0.5}}};
    ChunkResult c2{{{{7, 8}}, {{9, 10}, {11, 12}}}, {{1.0, -0.25}, {}}, {{"EUR.1Y", 3.0}, {"A.FVA.funding_spread", 4.0}}};

    const auto one = reduce_chunk_results({c1}, names, factories, dates);
    ASSERT_EQ(one.values.size(), 2u);
    EXPECT_EQ(one.values[0].measure, "CVA");
    EXPECT_EQ(one.values[0].value, 0.5);
    EXPECT_EQ(one.values[1].measure, "FVA");
    ASSERT_EQ(one.sensitivities.size(), 2u);  // equal labels within a chunk merge
    EXPECT_EQ(one.sensitivities[0], (std::pair<std::string, double>{"A.CVA.recovery", 1.5}));

    const auto r = reduce_chunk_results({c1, c2}, names, factories, dates);
    ASSERT_EQ(r.values.size(), 2u);  // none for B
    EXPECT_EQ(r.values[0].netting_set, "A");
    // 0.5 + 1.0 for the first factory of A; the second gives 0.25 - 0.25 = 0.
    EXPECT_EQ(r.values[0].value, 1.5);
    EXPECT_EQ(r.values[1].value, 0.0);
    ASSERT_EQ(r.sensitivities.size(), 3u);
    // 2.0 + 3.0. A label keeps the place where it was first met, so the one that is new in c2
    // comes last.
    EXPECT_EQ(r.sensitivities[1], (std::pair<std::string, double>{"EUR.1Y", 5.0}));
    EXPECT_EQ(r.sensitivities[2], (std::pair<std::string, double>{"A.FVA.funding_spread", 4.0}));
    ASSERT_EQ(r.cubes.size(), 2u);
    EXPECT_EQ(r.cubes[0].values, (PathCube{{1, 2}, {3, 4}, {7, 8}}));
    EXPECT_EQ(r.cubes[1].netting_set, "B");
    EXPECT_EQ(r.cubes[1].values, (PathCube{{5, 6}, {9, 10}, {11, 12}}));
    EXPECT_EQ(r.cubes[1].dates, dates);
}

}  // namespace
}  // namespace marivel::xva::visitors::exposureevaluator

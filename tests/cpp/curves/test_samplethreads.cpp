#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "address_space_limit.hpp"
#include "ad/dual.hpp"
#include "core/elements/curvesamples.hpp"
#include "helpers.hpp"
#include "rates/yieldtermstructure/discounttermstructure.hpp"
#include "utils/cancellation.hpp"

namespace samplethreads_test {

using marivel::ad::dual::Dual;
using marivel::core::elements::curveelement::IftMatrix;
using marivel::math::interpolation::interpolator::Interpolator;
using marivel::rates::yieldtermstructure::discounttermstructure::DiscountTermStructure;
using marivel::testing::D;
using marivel::time::date::Date;
using marivel::time::daycounter::DayCounter;
namespace samples = marivel::core::elements::curvesamples;
namespace cancellation = marivel::utils::cancellation;

using DualCurve = DiscountTermStructure<Dual>;

constexpr double MiB = 1024.0 * 1024.0;

// Three pillars, linear in the factors between them, each factor moving with the pillars' quotes.
DualCurve curve() {
    const std::vector<Date> dates = {D("2025-01-01"), D("2026-01-01"), D("2030-01-01")};
    auto c = DualCurve::new_(dates, {Dual::constant(1.0), Dual::constant(0.97), Dual::constant(0.85)},
                             DayCounter::Actual365, Interpolator::Linear, true)
                 .value();
    c = DualCurve::with_pillar_values(std::move(c), {Dual::constant(0.03), Dual::constant(0.031),
                                                     Dual::constant(0.032)})
            .value();
    c = DualCurve::with_pillar_labels(std::move(c), {"A", "B", "C"}).value();
    return DualCurve::with_ift_sensitivities(std::move(c), {{0.5, 0.1, 0.0}, {-0.2, -0.9, 0.4}});
}

// The days of the curve's first five years.
std::vector<Date> days() {
    std::vector<Date> out;
    for (Date d = D("2025-01-01"); d <= D("2030-01-01"); d = d.checked_add_days(1).value()) out.push_back(d);
    return out;
}

// The rows, or the error's text, or what else happened.
std::variant<IftMatrix, std::string> swept(bool watched) {
    try {
        std::atomic<bool> flag{false};
        std::unique_ptr<cancellation::Scope> scope;
        if (watched) scope = std::make_unique<cancellation::Scope>(&flag);
        auto rows = samples::sample_sensitivities(curve(), days());
        if (!rows) return rows.error().to_string();
        if (!rows.value()) return std::string("no rows");
        return std::move(*rows.value());
    } catch (const std::exception& e) {
        return std::string("an exception escaped: ") + e.what();
    }
}

TEST(CurveSamples, SensitivitiesAtEveryDayUnderALimitCompleteOrAreRefusedNamingNeedAndRoom) {
    // Swept on a thread of their own, watched for a stop or not: under too little room for the thread the sweep
    // is refused naming what it needs and the room (a thread that failed to start threw out of the engine, ending
    // the process); with room it gives the rows it gives without a limit. Each child starts a thread first under
    // the limit, with no thread of its parent's to reuse.
    const std::string refused =
        "Invalid value error: the curve's sensitivities at every day needs a thread of its own: about 7 MiB, more "
        "than the 0 MiB this process may use (the address-space limit)";
    for (const double room : {3.0 * MiB, 64.0 * MiB}) {
        for (const bool watched : {false, true}) {
            int pipe_ends[2];
            ASSERT_EQ(pipe(pipe_ends), 0);
            const pid_t pid = fork();
            ASSERT_NE(pid, -1);
            if (pid == 0) {
                close(pipe_ends[0]);
                const rlimit lim{static_cast<rlim_t>(marivel_test::mapped_bytes() + room), RLIM_INFINITY};
                if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(2);
                if (!marivel_test::limit_took()) _exit(marivel_test::kLimitNotEnforced);
                const auto limited = swept(watched);
                const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
                setrlimit(RLIMIT_AS, &none);
                const auto clean = swept(false);
                std::string out = "no rows without the limit";
                if (const auto* rows = std::get_if<IftMatrix>(&clean); rows && rows->size() == days().size() - 1) {
                    if (const auto* text = std::get_if<std::string>(&limited)) out = *text;
                    else out = std::get<IftMatrix>(limited) == *rows ? "ok" : "rows differ";
                }
                if (write(pipe_ends[1], out.data(), out.size()) < 0) _exit(3);
                _exit(0);
            }
            close(pipe_ends[1]);
            std::string out;
            char buffer[512];
            for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
            close(pipe_ends[0]);
            MARIVEL_EXPECT_LIMITED_CHILD_PASSED(pid);
            EXPECT_EQ(out, room < 6.0 * MiB ? refused : "ok") << room / MiB << " MiB, watched " << watched;
        }
    }
}

}  // namespace samplethreads_test

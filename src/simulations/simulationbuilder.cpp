/*
 * Turns each simulation configuration into a set of paths. build() lays out the dates, converts
 * them to year fractions, checks the memory they need and takes a plain double copy of the index's
 * discount curve. build_model then picks a generator and calibrates it where the configuration
 * asks for that. generate_paths_into draws the normals path by path, and a sink copies each
 * finished path into Duals. A failure at any step ends the whole build, and a work meter lets a
 * stop request end the long loops early.
 */
#include "simulations/simulationbuilder.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#include "ad/tape.hpp"
#include "core/elements/curveelement.hpp"
#include "core/elements/curvesamples.hpp"
#include "math/random/pseudorandom.hpp"
#include "models/brownianmotion/brownianmotionmodel.hpp"
#include "models/hullwhite/hullwhitemodel.hpp"
#include "models/lgm/lgmcomponents.hpp"
#include "rates/yieldtermstructure/discounttermstructure.hpp"
#include "simulations/generatedsimulation.hpp"
#include "time/schedule.hpp"
#include "utils/backgroundrelease.hpp"
#include "utils/format.hpp"
#include "utils/memorybudget.hpp"
#include "utils/workmeter.hpp"
#include "volatility/volatilitysource.hpp"

namespace marivel::simulations::simulationbuilder {

namespace {

using ad::dual::Dual;
using models::montecarloengine::PathGenerator;
using time::date::Date;

constexpr double kTwoPi = 6.283185307179586;
// Keeps log(u1) finite. At this bound the radius sqrt(-2 ln u1) is about 8.49, which is therefore
// the largest size a draw can have.
constexpr double kSmallestU1 = 0x1.0p-52;
// Draws between looks at the work meter within one path, so that a path of many dates is stopped inside.
constexpr std::size_t kDrawsPerCount = 4096;
// Work units of one date of a path, counted once for its draw (a logarithm, a cosine) and once for its step and
// its value kept (a model step reads the curve): about 0.2 microseconds in all, so the meter looks every
// fifth of a millisecond. Counted as one unit a date, a look came every 14 ms, and under an emulator every 0.14 s.
constexpr std::uint64_t kDateWork = 32;

// The bytes of n paths over the dates: the values, each path's list and the allocator's header of it.
double paths_bytes(std::uint64_t n_paths, std::size_t n_dates, double bytes_per_value) {
    constexpr double kPerPath = 2.0 * sizeof(std::vector<double>) + 16.0;
    // Computed in double, so a huge n_paths gives a huge estimate instead of wrapping round. With
    // 24-byte vectors kPerPath is 64, so 1000 paths of 250 eight-byte values count as 1000 * (2000
    // + 64) = 2,064,000 bytes.
    return static_cast<double>(n_paths) * (static_cast<double>(n_dates) * bytes_per_value + kPerPath);
}

using PlainCurve = rates::yieldtermstructure::discounttermstructure::DiscountTermStructure<double>;

// What build_model hands back. Only the Hull-White branch fills records; the other models leave it
// empty.
struct BuiltModel {
    std::unique_ptr<PathGenerator> generator;
    std::optional<std::vector<models::hullwhite::hullwhitecalibrationquality::HullWhiteCalibrationRecord>> records;
};

// Tries Hull-White, then Brownian motion, and leaves every other configuration to the LGM model,
// which accepts or refuses it. times must not be empty, because the Brownian branch reads its last
// entry; build() makes sure of that by refusing an empty date grid. Only the Brownian branch uses
// the fixings and the reference date.
Result<BuiltModel> build_model(const SimulationConfiguration& config, const PlainCurve& curve,
                               std::span<const double> times, Date reference,
                               const core::marketdatahandling::constructedelementstore::ConstructedElementStore& store,
                               const quotes::quoteselector::QuoteSelector& quotes,
                               const quotes::fixingstore::FixingStore& fixings, quotes::quote::Level level) {
    const models::lgm::lgmcomponents::CalibrationInputs inputs{store, quotes, level};
    BuiltModel out;
    if (const auto* hw = config.model.hull_white()) {
        auto model = std::make_unique<models::hullwhite::hullwhitemodel::HullWhite>(hw->alpha, curve);
        if (const auto* fixed = hw->parameter_source.fixed()) {
            MV_CHECK(fixed->validate());
            *model = std::move(*model).with_constant_volatility(fixed->sigma);
        } else {
            MV_CHECK(models::lgm::lgmcomponents::calibrate_hull_white(*model, *hw->parameter_source.calibrated(),
                                                                      inputs, curve));
        }
        // Read before the move on the next line, which leaves model null.
        out.records = model->calibration_records();
        out.generator = std::move(model);
        return out;
    }
    if (const auto* bm = config.model.brownian_motion()) {
        MV_TRY(const auto& series, fixings.fixings(config.market_index));
        // The start value is the index's fixing on exactly the reference date; an earlier fixing
        // is not used in its place.
        auto spot = series.get().find(reference);
        if (spot == series.get().end())
            return MVError::not_found(format("Fixings of index {} for date {} not found in fixings data.",
                                             config.market_index, reference));
        const double big_t = times.back();
        MV_TRY(double p, curve.discount_factor_from_time(big_t));
        // One flat, continuously compounded rate stands in for the curve, chosen so that exp(-rate
        // * T) gives back the curve's factor at the last date T. A factor of 0.9 at T = 2 gives
        // -ln(0.9) / 2, about 0.0527.
        const double rate = -std::log(p) / big_t;
        std::unique_ptr<models::montecarloengine::TimeDependentVolatility> vol;
        if (const auto* fixed = bm->parameter_source.fixed()) {
            // The isfinite test is needed for NaN, which would pass the comparison with zero. A
            // volatility of exactly zero is accepted.
            if (!std::isfinite(fixed->volatility) || fixed->volatility < 0.0)
                return MVError::invalid_value(format("Lognormal volatility must be finite and non-negative, got {}",
                                                     utils::fmt::display(fixed->volatility)));
            vol = std::make_unique<volatility::volatilitysource::ConstantVolatility>(fixed->volatility);
        } else {
            MV_TRY(auto piecewise, volatility::volatilitysource::bootstrap_black_term_volatility(
                                       *bm->parameter_source.calibrated(), store, reference, config.day_counter));
            vol = std::make_unique<volatility::volatilitysource::PiecewiseConstantVolatility>(std::move(piecewise));
        }
        out.generator = std::make_unique<models::brownianmotion::brownianmotionmodel::BrownianMotion>(
            bm->dividend_rate, std::move(vol), spot->second, rate);
        return out;
    }
    MV_TRY(auto lgm, models::lgm::lgmcomponents::LgmRateModel<double>::from_configuration(config.model, curve, inputs));
    out.generator = std::make_unique<models::lgm::lgmcomponents::LgmRateModel<double>>(std::move(lgm));
    return out;
}

// Paths left by a build that stopped or failed. Freeing a million small lists takes a few tenths of a
// second, which would delay the stop reaching the caller: a large set is freed on a thread of its own.
void release_in_background(std::vector<std::vector<Dual>> paths) {
    // A set of fewer than 65,536 paths is freed on the calling thread when the by-value parameter
    // is destroyed.
    constexpr std::size_t kFreedHere = std::size_t{1} << 16;
    if (paths.size() < kFreedHere) return;
    utils::cancellation::release_elsewhere(paths);
}

}  // namespace

// One random sequence runs through all the paths, two uniforms per date. For a given seed and
// number of times, the first paths therefore get the same draws whatever n_paths is, while a
// different number of times shifts every path after the first. The sink must copy what it wants to
// keep, since the next path overwrites the buffer.
Status generate_paths_into(const PathGenerator& generator, std::span<const double> times, std::uint64_t n_paths,
                           std::uint64_t seed, const std::function<void(std::span<const double>)>& sink) {
    math::random::pseudorandom::UniformGenerator rng(seed);
    std::vector<double> draws(times.size());
    std::vector<double> scenario(times.size());
    utils::cancellation::WorkMeter meter;
    for (std::uint64_t p = 0; p < n_paths; ++p) {
        // Draws are made in blocks with a look at the meter after each. A path of 10,000 dates
        // takes blocks of 4096, 4096 and 1808.
        for (std::size_t from = 0; from < draws.size(); from += kDrawsPerCount) {
            const std::size_t to = std::min(draws.size(), from + kDrawsPerCount);
            for (std::size_t i = from; i < to; ++i) {
                // u1 is drawn before theta, in a statement of its own, because the order decides
                // which number each one gets. Swapping them, or drawing both inside one
                // expression, could change every path for a given seed.
                const double u1 = rng.uniform(kSmallestU1, 1.0);
                const double theta = rng.uniform(0.0, kTwoPi);
                // The cosine half of the Box-Muller transform; the sine half is not used, so each
                // normal costs two uniforms. u1 = 0.5 with theta = pi / 3 gives 1.1774 * 0.5,
                // about 0.589.
                draws[i] = std::sqrt(-2.0 * std::log(u1)) * std::cos(theta);
            }
            if (meter.stop_after((to - from) * kDateWork)) return utils::cancellation::cancelled();
        }
        // The buffer still holds the previous path, so it is cleared to give the generator the
        // same starting contents every time.
        std::fill(scenario.begin(), scenario.end(), 0.0);
        MV_CHECK(generator.generate(times, draws, scenario));
        sink(scenario);
        // The extra 1 makes the count grow even when times is empty, so a long run of empty paths
        // can still be stopped. The sink already has this path when a stop is noticed here.
        if (meter.stop_after(1 + times.size() * kDateWork)) return utils::cancellation::cancelled();
    }
    return {};
}

Result<std::vector<std::vector<double>>> generate_paths(const PathGenerator& generator, std::span<const double> times,
                                                        std::uint64_t n_paths, std::uint64_t seed) {
    // Checked before the first draw, so a request that is too large fails at once and not after
    // part of the work.
    MV_CHECK(utils::memorybudget::check(paths_bytes(n_paths, times.size(), sizeof(double)),
                                        format("n_paths {} over {} times", n_paths, times.size())));
    std::vector<std::vector<double>> paths;
    MV_CHECK(generate_paths_into(generator, times, n_paths, seed,
                                 [&](std::span<const double> s) { paths.emplace_back(s.begin(), s.end()); }));
    return paths;
}

Result<SimulationMap> SimulationBuilder::build(
    const core::marketdatahandling::constructedelementstore::ConstructedElementStore& store,
    const quotes::quoteselector::QuoteSelector& quotes, const quotes::fixingstore::FixingStore& fixings,
    quotes::quote::Level level) const {
    SimulationMap out;
    // The date grid, the memory estimate and the curve are checked before build_model, so a
    // configuration that fails on one of them costs no calibration. config must stay a reference
    // into the vector: the error texts find its position, counted from 1, by subtracting pointers.
    for (const SimulationConfiguration& config : configurations) {
        const Date reference = quotes.reference_date();
        MV_TRY(Date end, reference.checked_add_period(config.horizon));
        auto built = time::schedule::MakeSchedule(reference, end).with_frequency(config.frequency).build();
        // The null date is explained only once the schedule has failed. Other schedule errors pass
        // through the MV_TRY below unchanged.
        if (!built && reference.is_null())
            return std::move(built).error().context(
                format("simulation configuration {} for {} starts its dates at the quotes' reference date {}, the null "
                       "date, which stands for no date: give the QuoteStore the date of its quotes",
                       &config - configurations.data() + 1, config.market_index, reference));
        MV_TRY(auto schedule, std::move(built));
        std::vector<Date> dates;
        // Only dates strictly after the reference date are kept, so entry 0 of a path belongs to
        // the first later date and not to the start value.
        for (Date d : schedule.dates)
            if (d > reference) dates.push_back(d);
        if (dates.empty())
            return MVError::invalid_value(format("Simulation for {} has an empty date grid", config.market_index));
        std::vector<double> times;
        times.reserve(dates.size());
        // times[i] belongs to dates[i]; the two lists must keep the same length and order.
        for (Date d : dates) times.push_back(time::daycounter::year_fraction(config.day_counter, reference, d));
        // Each value is a Dual, and a tape leaf besides while the thread's tape records.
        const double value_bytes = sizeof(Dual) + (ad::tape::is_recording() ? 8.0 : 0.0);
        MV_CHECK(utils::memorybudget::check(paths_bytes(config.n_paths, dates.size(), value_bytes),
                                            format("Simulation for {}: n_paths {} over {} dates", config.market_index,
                                                   config.n_paths, dates.size())));

        auto element = store.discount_curve(config.market_index);
        if (!element)
            return MVError::not_found(format("Discount curve not found for index {}", config.market_index))
                .context(format("simulation configuration {} for {} asks for its discount curve, which no curve "
                                "configuration provides: add one for {}, or leave the simulation out",
                                &config - configurations.data() + 1, config.market_index, config.market_index));
        // Paths carry no curve sensitivities: the model reads the curve's own factors on every day.
        MV_TRY(PlainCurve curve, core::elements::curvesamples::plain_curve(*element, config.day_counter,
                                                                          core::elements::curvesamples::Sampling::OwnFactors));

        // curve is declared before model, so it is still alive when the generator is destroyed at
        // the end of the loop pass.
        MV_TRY(BuiltModel model, build_model(config, curve, times, reference, store, quotes, fixings, level));
        std::vector<std::vector<Dual>> paths;
        Status generated;
        // Covers the reserve, the generator and the copies in the sink, so running out of memory
        // becomes an ordinary error that takes the same exit as a stop or a model failure.
        try {
            // Reserve what a plausible count needs; a larger one grows with the paths themselves.
            paths.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(config.n_paths, 1u << 20)));
            generated = generate_paths_into(*model.generator, times, config.n_paths, config.seed,
                                            [&](std::span<const double> s) {
                                                auto& path = paths.emplace_back();
                                                path.reserve(s.size());
                                                for (double x : s) path.push_back(Dual::make(x));
                                            });
        } catch (const std::bad_alloc&) {
            generated = utils::memorybudget::allocation_failed(format(
                "Simulation for {}: n_paths {} over {} dates", config.market_index, config.n_paths, dates.size()));
        }
        if (!generated) {
            // paths may hold only part of the set here, and its last path may be cut short, so the
            // whole set is given up.
            release_in_background(std::move(paths));
            return std::move(generated).error();
        }
        // Computed before dates is moved away in the next statement. Four quarterly dates ending
        // at 1.0 give 0.25.
        const double dt = times.back() / static_cast<double>(dates.size());
        // Generation succeeded, so the sink ran once per requested path and config.n_paths equals
        // the number of paths stored.
        auto simulation = std::make_shared<const generatedsimulation::GeneratedMonteCarloSimulation>(
            std::move(dates), std::move(paths), config.market_index, static_cast<std::size_t>(config.n_paths), dt);
        out.insert_or_assign(config.market_index,
                             MonteCarloSimulationElement{std::move(model.records), config.market_index,
                                                         std::move(simulation)});
    }
    return out;
}

}  // namespace marivel::simulations::simulationbuilder

#include "core/elements/curveelement.hpp"

#include <new>

#include "ad/tape.hpp"
#include "utils/memorybudget.hpp"
#include "utils/threadcrew.hpp"
#include "utils/watchedwork.hpp"
#include "utils/workmeter.hpp"

#include "core/elements/curvesamples.hpp"
#include "rates/yieldtermstructure/discounttermstructure.hpp"
#include "time/daycounter.hpp"

namespace marivel::core::elements {

namespace {
// A day's factor read through a curve's interpolation (on differentiable numbers) costs some tens of the stop
// meter's units.
constexpr std::uint64_t kUnitsPerDay = 16;
}  // namespace

Result<curvesamples::CurveSamples> curvesamples::sample_curve(const curveelement::ADCurveElement& curve,
                                                                curveelement::DayCounter day_counter,
                                                                Sampling sampling) {
    using curveelement::Dual;
    using curveelement::NodeList;
    curvesamples::CurveSamples s;
    const curveelement::Date reference = curve.reference_date();
    const std::optional<NodeList<Dual>> nodes = curve.nodes();
    bool every_day = !nodes;
    if (!every_day && sampling == Sampling::OwnFactors) {
        using rates::yieldtermstructure::discounttermstructure::DiscountTermStructure;
        const auto* factors = dynamic_cast<const DiscountTermStructure<Dual>*>(&curve);
        every_day = !factors || factors->interpolator() != math::interpolation::interpolator::Interpolator::LogLinear;
    }
    if (every_day) {
        MV_TRY(const curveelement::Date end, reference.checked_add_years(curvesamples::kSampledYears));
        const auto n = static_cast<std::size_t>(end.serial() - reference.serial()) + 1;
        s.dates.reserve(n);
        s.factors.reserve(n);
        double last = -1.0;
        // A century of days, each read through the curve's own interpolation.
        utils::cancellation::WorkMeter meter;
        for (curveelement::Date d = reference; d <= end;) {
            if (meter.stop_after(kUnitsPerDay)) return utils::cancellation::cancelled();
            // A day at the time of the day before on this clock (a 31st on 30/360) would stall the rebuild.
            const double t = time::daycounter::year_fraction(day_counter, reference, d);
            if (t > last) {
                auto df = curve.discount_factor(d);
                // A far extrapolation may underflow: the samples end there and the rebuild runs flat-forward on.
                if (!df && s.dates.size() >= 2) break;
                if (!df) return std::move(df).error();
                s.dates.push_back(d);
                s.factors.push_back(df.value().value());
                last = t;
            }
            MV_TRY(d, d.checked_add_days(1));
        }
        s.every_day = true;
        return s;
    }
    s.dates.reserve(nodes->size() + 1);
    s.factors.reserve(nodes->size() + 1);
    // Curves quoted by zero rates have their first node at the first pillar, not at the reference date.
    if (nodes->empty() || nodes->front().first != reference) {
        s.dates.push_back(reference);
        s.factors.push_back(1.0);
    }
    for (const auto& [date, df] : *nodes) {
        s.dates.push_back(date);
        s.factors.push_back(df.value());
    }
    return s;
}

Result<std::optional<curveelement::IftMatrix>> curvesamples::sample_sensitivities(
    const curveelement::ADCurveElement& curve, const std::vector<curveelement::Date>& dates) {
    using curveelement::IftMatrix;
    {
        const auto listed = curve.pillars();
        if (!listed || listed->empty()) return std::optional<IftMatrix>{};
    }
    MV_TRY(std::unique_ptr<curveelement::ADCurveElement> owned, curve.clone_curve());
    // One sweep a sample from its factor down to the pillars; the tape keeps only the pillars and one sample.
    // The sweeps own what they read: under a stop scope they are watched, and a stop ends them at the next
    // sample.
    auto sweep = [copy = std::shared_ptr<curveelement::ADCurveElement>(std::move(owned)),
                  dates](std::atomic<bool>& abandoned) -> Result<std::optional<IftMatrix>> {
        const utils::cancellation::Scope scope(&abandoned);
        ad::tape::Tape& tape = ad::tape::thread_tape();
        tape.start_recording_fwd();
        copy->put_pillars_on_tape();
        std::vector<ad::tape::NodeRef> refs;
        if (const auto listed = copy->pillars())
            for (const auto& [label, value] : *listed) refs.push_back(value->node());
        tape.set_mark_fwd();
        IftMatrix rows;
        rows.reserve(dates.empty() ? 0 : dates.size() - 1);
        for (std::size_t k = 1; k < dates.size(); ++k) {
            if (utils::cancellation::stop_requested()) {
                tape.stop_recording_fwd();
                return utils::cancellation::cancelled();
            }
            std::vector<double> row(refs.size(), 0.0);
            auto df = copy->discount_factor(dates[k]);
            if (!df) {
                tape.stop_recording_fwd();
                return std::move(df).error();
            }
            if (df.value().has_node()) {
                tape.clear_adjoints_below_mark();
                Status swept = df.value().backward_to_mark();
                if (swept) swept = tape.propagate_mark_to_start_fwd();
                if (!swept) {
                    tape.stop_recording_fwd();
                    return std::move(swept).error();
                }
                for (std::size_t j = 0; j < refs.size(); ++j) {
                    if (!refs[j]) continue;
                    auto a = tape.adjoint(refs[j]);
                    if (a) row[j] = a.value().value.value;
                }
            }
            rows.push_back(std::move(row));
            tape.rewind_to_mark_fwd();
        }
        tape.stop_recording_fwd();
        return std::optional<IftMatrix>{std::move(rows)};
    };
    // Always on a thread of its own, so the caller's tape is left as it is: one that cannot be started is the
    // refusal naming what it needs and the room.
    constexpr const char* kWhat = "the curve's sensitivities at every day";
    if (utils::cancellation::current_flag())
        return utils::cancellation::run_watched<std::optional<IftMatrix>>(std::move(sweep), kWhat,
                                                                          utils::cancellation::NoThread::Fail);
    Result<std::optional<IftMatrix>> out = std::optional<IftMatrix>{};
    Result<std::unique_ptr<utils::threadcrew::Crew>> crew = MVError::unexpected("no thread");
    try {
        crew = utils::threadcrew::start_one(
            [&] {
                std::atomic<bool> never{false};
                try {
                    out = sweep(never);
                } catch (const std::bad_alloc&) {
                    out = utils::memorybudget::allocation_failed(kWhat);
                }
            },
            kWhat);
    } catch (const std::bad_alloc&) {
        return utils::memorybudget::allocation_failed(kWhat);
    }
    if (!crew) return std::move(crew).error();
    crew.value()->join();
    return out;
}

Result<rates::yieldtermstructure::discounttermstructure::DiscountTermStructure<double>> curvesamples::plain_curve(
    const DiscountCurveElement& element, DayCounter day_counter, Sampling sampling) {
    using rates::yieldtermstructure::discounttermstructure::DiscountTermStructure;
    CurveSamples s;
    {
        curveelement::CurveRef c = element.curve();
        MV_TRY(s, sample_curve(*c, day_counter, sampling));
    }
    return DiscountTermStructure<double>::new_(std::move(s.dates), std::move(s.factors), day_counter,
                                               math::interpolation::interpolator::Interpolator::LogLinear, true);
}

namespace curveelement {

Result<rates::yieldtermstructure::discounttermstructure::DiscountTermStructure<double>>
DiscountCurveElement::to_f64_term_structure(DayCounter day_counter) const {
    return curvesamples::plain_curve(*this, day_counter, curvesamples::Sampling::Nodes);
}

}  // namespace curveelement
}  // namespace marivel::core::elements

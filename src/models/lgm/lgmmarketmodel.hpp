#pragma once
// The multi-currency LGM market model: one LGM rate model per curve index (the base index's is the domestic
// one), FX components per foreign currency and equity components per name, simulated jointly on the grid of
// evaluation dates from scrambled Sobol numbers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "currencies/currency.hpp"
#include "indices/marketindex.hpp"
#include "models/lgm/lgmcomponents.hpp"
#include "rates/interestrate.hpp"
#include "time/daycounter.hpp"
#include "xva/visitors/marketmodel.hpp"

namespace marivel::models::lgm::lgmmarketmodel {

using ad::dual::Dual;
using currencies::currency::Currency;
using indices::marketindex::MarketIndex;
using lgmcomponents::LgmEquityModel;
using lgmcomponents::LgmFxModel;
using lgmcomponents::LgmRateModel;
using time::date::Date;
using time::daycounter::DayCounter;
using xva::visitors::marketmodel::DiscountRequest;
using xva::visitors::marketmodel::ForwardRateRequest;
using xva::visitors::marketmodel::FxRequest;
using xva::visitors::marketmodel::PathResponses;
using xva::visitors::marketmodel::SimulationRequest;
using xva::visitors::marketmodel::SimulationResponse;
using xva::visitors::marketmodel::SpotRequest;
using Matrix = std::vector<std::vector<double>>;

// A step of at most this many years moves nothing; forward periods shorter than this use the instantaneous rate.
inline constexpr double kTimeEpsilon = 1e-14;

class LgmMarketModel;

// The read-only view of a market model that path generation works on.
class LgmPathContext {
public:
    explicit LgmPathContext(const LgmMarketModel& model) : model_(model) {}
    // One path from Sobol point `point_index` of path block `block`, its normal numbers multiplied by `sign`.
    Result<PathResponses<Dual>> generate_path(std::uint32_t point_index, std::uint64_t block, double sign) const;
    Status generate_path_into(std::uint32_t point_index, std::uint64_t block, double sign,
                              PathResponses<Dual>& out) const;
    // The F correlated increments of step n over dt, written to out.
    void correlated_increments(std::size_t step, double dt, std::uint32_t point_index, std::uint64_t block,
                               double sign, std::vector<double>& z, std::vector<double>& out) const;
    // The normals of step n's bridge points, from the dimensions after every step's own.
    void bridge_normals(std::size_t step, std::uint32_t point_index, std::uint64_t block, double sign,
                        std::vector<double>& out) const;

private:
    // The path from the model's precomputed terms, or with every term recomputed on the path's tape.
    Status generate_planned(std::uint32_t point_index, std::uint64_t block, double sign,
                            PathResponses<Dual>& out) const;
    Status generate_recomputing(std::uint32_t point_index, std::uint64_t block, double sign,
                                PathResponses<Dual>& out) const;

    const LgmMarketModel& model_;
};

// One standard normal by the cosine branch of Box-Muller from the uniforms of dimensions 2D and 2D + 1.
double sobol_normal(std::uint32_t point_index, std::uint64_t dimension, std::uint64_t block, std::uint64_t seed,
                    double sign);
// One uniform of the scrambled Sobol generator in [1e-12, 1 - 1e-12]; every run of 256 dimensions and every
// path block has its own generator seed, and every run after the first its own order of the points, so the runs
// of one path are independent.
double sobol_uniform(std::uint32_t point_index, std::uint64_t dimension, std::uint64_t block, std::uint64_t seed);

// The currency whose rates a curve carries: a rate index's own, a collateral curve's first; none for the others.
std::optional<Currency> curve_currency(const MarketIndex& index);

class LgmMarketModel final : public xva::visitors::marketmodel::MarketModel<Dual> {
public:
    LgmMarketModel(Currency domestic_currency, MarketIndex base_index, Date reference_date, DayCounter day_counter);
    // Rate models are borrowed by the components that hold pointers to them, so the model is not copied.
    LgmMarketModel(const LgmMarketModel&) = delete;
    LgmMarketModel& operator=(const LgmMarketModel&) = delete;

    // Adds (or replaces) the rate model of an index; a rate index also becomes its currency's rate index.
    void add_curve_model(const MarketIndex& index, LgmRateModel<Dual> model);
    // Recomputes the time grid, factor order, Cholesky factor and request layout from the other fields.
    void rebuild_path_layout();

    // Filled directly by builders; call rebuild_path_layout after changing a map, the correlation or the numbers
    // of a component (the terms that paths share are made from them then).
    MarketIndex base_index;
    std::unordered_map<MarketIndex, LgmRateModel<Dual>> curve_models;
    std::unordered_map<Currency, LgmFxModel> fx_models;
    std::unordered_map<std::string, LgmEquityModel> equity_models;
    std::unordered_map<Currency, MarketIndex> currency_indices;
    std::unordered_map<MarketIndex, MarketIndex> index_aliases;
    std::optional<Matrix> correlation;

    void set_n_paths(std::size_t n) { n_paths_ = n; }
    void set_seed(std::uint64_t seed) { seed_ = seed; }
    std::uint64_t seed() const { return seed_; }

    // Market-model interface.
    std::size_t n_paths() const override { return n_paths_; }
    Result<PathResponses<Dual>> generate_path(std::size_t path_index) const override;
    void set_evaluation_dates(std::vector<Date> dates) override;
    void set_requests(std::vector<SimulationRequest> requests) override;
    void set_request_dates(std::vector<std::optional<Date>> dates) override;
    // Both at once, laid out by their dates only (the layout of every request at every date is never built).
    void set_dated_requests(std::vector<SimulationRequest> requests, std::vector<std::optional<Date>> dates) override;
    bool uses_compact_dated_requests() const override { return compact_dated_requests_; }
    Result<SimulationResponse<Dual>> resolve_request(Date date, const SimulationRequest& request) const override;
    Result<Dual> resolve_discount_request(Date date, const DiscountRequest& request) const override;
    Result<Dual> resolve_forward_rate_request(Date date, const ForwardRateRequest& request) const override;
    Result<Dual> resolve_fx_request(Date date, const FxRequest& request) const override;
    Result<Dual> resolve_spot_request(Date date, const SpotRequest& request) const override;
    Result<Dual> resolve_path_dependent_request(
        const std::pair<std::vector<Date>, MarketIndex>& request) const override;

    // generate_path into a list whose storage is reused from path to path.
    Status generate_path_into(std::size_t path_index, PathResponses<Dual>& out) const;

    const std::vector<Date>& evaluation_dates() const { return evaluation_dates_; }
    const std::vector<SimulationRequest>& requests() const { return requests_; }
    const std::vector<std::optional<Date>>& request_dates() const { return request_dates_; }
    const std::vector<double>& times() const { return times_; }
    const std::vector<MarketIndex>& rate_indices() const { return rate_indices_; }
    const std::vector<Currency>& fx_currencies() const { return fx_currencies_; }
    const std::vector<std::string>& equity_names() const { return equity_names_; }
    const Matrix& cholesky_factor() const { return cholesky_factor_; }
    const std::vector<std::vector<std::size_t>>& request_layout() const { return request_layout_; }
    std::size_t n_factors() const { return n_factors_; }
    Date reference_date() const { return reference_date_; }
    DayCounter day_counter() const { return day_counter_; }
    Currency domestic_currency() const { return domestic_currency_; }
    // The last time of the grid: every rate model's H vanishes there (0 without evaluation dates).
    double horizon() const;

private:
    friend class LgmPathContext;

    // What path generation reads of a request, resolved when the layout is rebuilt.
    struct PreparedRequest {
        const LgmRateModel<Dual>* forward_model = nullptr;
        std::size_t forward_slot = 0;  // position of the model in rate_model_slots_
        std::size_t forward_factor = 0;
        double forward_t1 = 0.0;
        double forward_t2 = 0.0;
        // What the index's forward accrues over, on the index's own day counter.
        double forward_accrual = 0.0;
        // The index's quoting where its rate is not simple (CDI compounds yearly); the rate is then implied from
        // the discount bonds' ratio under it.
        std::optional<rates::interestrate::RateDefinition> forward_quoting;
        const LgmRateModel<Dual>* discount_model = nullptr;
        std::size_t discount_slot = 0;
        std::size_t discount_factor = 0;
        double discount_t = 0.0;
        enum class Fx { None, Domestic, Simulated, Unknown } fx = Fx::None;
        std::size_t fx_position = 0;
        // The evaluation-date position whose snapshot answers the spot part (none: the answering date's own),
        // and the equity position of its name (none: the spot stays absent).
        bool has_spot = false;
        std::optional<std::size_t> spot_snapshot;
        std::optional<std::size_t> spot_equity;
        // A forward fixed on the path: its slot among the path's fixings (kNoFixing: none), the first
        // evaluation date answered with it, and either the evaluation date whose answer records it (kNoFixing:
        // a bridge point's) or its pair among the bridged states of its step. Narrow: a script lists millions.
        static constexpr std::uint32_t kNoFixing = 0xFFFFFFFFu;
        std::uint32_t fixing_slot = kNoFixing;
        std::uint32_t fixed_from = 0;
        std::uint32_t fixing_recorded_at = kNoFixing;
        std::uint32_t fixing_pair = 0;
        bool fixed_at(std::size_t n) const { return fixing_slot != kNoFixing && n >= fixed_from; }
    };
    // A fixing date strictly inside a step: the rate factors' states there are drawn from the step's bridge,
    // given the states at both ends, and the requests fixing on it read them.
    struct FixingPoint {
        double time = 0.0;
        // Positions in the exact step's components (0 the domestic factor, 1 + k the factor of FX currency k).
        std::vector<std::size_t> components;
        std::vector<std::size_t> requests;
    };
    // What a step does for one FX currency: its rate factor, or the error that ends the path.
    struct PreparedFx {
        const LgmFxModel* model = nullptr;
        const LgmRateModel<Dual>* foreign = nullptr;
        std::size_t factor = 0;
        std::optional<MVError> failure;
    };

    double time_of(Date d) const;
    // The rate factor an index moves with: its own or its driver's; the domestic one for a curve of the domestic
    // currency, or for any curve when no foreign factor exists; none otherwise.
    std::optional<std::size_t> factor_of(const MarketIndex& index) const;
    const LgmRateModel<Dual>* rate_model(const MarketIndex& index) const;
    void rebuild_request_layout();
    // Sets the horizon of every rate model the paths read, and refuses a numeraire whose log-variance exceeds
    // the limit at some evaluation date.
    void apply_horizon();
    void prepare_requests();
    void prepare_plan();
    Status build_plan();
    bool plan_usable() const;
    // The exact joint law over [t0, t1] of the foreign factors and the spots' log states (see the .cpp), as
    // terms appended to out in the order apply_exact_step reads them.
    Status exact_step_terms(double t0, double t1, std::vector<Dual>& out) const;
    // The mean and covariance over [t0, t1] of the exact step's components (covariance lower triangle, row by
    // row), integrated as exact_step_terms integrates them.
    Status step_moments(double t0, double t1, std::vector<Dual>& cov, std::vector<Dual>& mean) const;
    // The step's Cholesky factor from those moments, its domestic entry the domestic step's own alpha.
    void step_cholesky(double t0, double t1, const std::vector<Dual>& cov, std::vector<Dual>& chol) const;
    // Which forwards fix on the path, where, and the bridge points between evaluation dates.
    void prepare_fixings();
    // The terms of step `step`'s fixing points, in the order apply_fixings reads them: per point, each bridged
    // state's mean, its loadings on the step's normals and on the bridge normals, then the forward terms of
    // each request fixing there.
    Status fixing_terms(std::size_t step, std::vector<Dual>& out) const;
    // Draws the states at the step's fixing points from the states before the step (`before`), the step's
    // normals and the bridge normals, and records the fixings; returns the first term after them.
    Result<const Dual*> apply_fixings(const Dual* term, std::size_t step, const std::vector<Dual>& before,
                                      const std::vector<double>& z, const std::vector<double>& bridge,
                                      std::vector<Dual>& states, std::vector<Dual>& fixed) const;
    // Advances the foreign factors, the log states and the spots by one step from those terms and the step's
    // normals; returns the first term after them.
    const Dual* apply_exact_step(const Dual* term, const std::vector<double>& z, std::vector<Dual>& factors,
                                 std::vector<Dual>& fx_log, std::vector<Dual>& fx, std::vector<Dual>& equity_log,
                                 std::vector<Dual>& equity) const;

    // Plain values.
    std::vector<Date> evaluation_dates_;
    std::vector<SimulationRequest> requests_;
    std::vector<std::optional<Date>> request_dates_;
    std::vector<double> times_;
    std::vector<MarketIndex> rate_indices_;
    std::vector<Currency> fx_currencies_;
    std::vector<std::string> equity_names_;
    Matrix cholesky_factor_;
    std::vector<std::vector<std::size_t>> request_layout_;
    std::size_t n_factors_ = 0;
    std::size_t n_paths_ = 1000;
    std::uint64_t seed_ = 42;
    Date reference_date_;
    bool compact_dated_requests_ = false;
    DayCounter day_counter_;
    Currency domestic_currency_;

    std::vector<PreparedRequest> prepared_;
    std::vector<PreparedFx> prepared_fx_;
    std::vector<const LgmEquityModel*> prepared_equity_;
    const LgmRateModel<Dual>* domestic_ = nullptr;
    // The distinct rate models a path reads (the domestic one first): a path keeps P(t), H(t) and zeta(t) of a
    // date once per model.
    std::vector<const LgmRateModel<Dual>*> rate_model_slots_;
    // A component map or correlation that the builder left inconsistent: paths fail with this instead of reading
    // outside the layout.
    std::optional<MVError> layout_failure_;
    // A request on a modelled curve that moves with no factor: paths fail with this rather than read another's.
    std::optional<MVError> request_failure_;
    std::size_t slot_of(const LgmRateModel<Dual>* model);
    // The factors the exact step moves jointly, in its order: the domestic one, each FX currency's foreign one,
    // then the log state of each FX currency and of each equity (their spots' factors).
    std::vector<std::size_t> exact_index_;

    // Forwards fixed on the path (requests with a path fixing, on the full layout of dates in order): the
    // number of fixings a path records, the bridge points by step (step n's are [step_points_[n],
    // step_points_[n + 1])) and each step's first bridge normal among those drawn after the steps' own.
    std::size_t n_fixing_slots_ = 0;
    std::vector<FixingPoint> fixing_points_;
    std::vector<std::size_t> step_points_;
    std::vector<std::size_t> step_bridge_offset_;

    // The terms of a path that its random numbers do not move (alphas, drifts, short-rate parts, and per request
    // and date the discount ratio and exponent terms), in the order a path reads them. Made with the layout, on
    // the tape of the thread that builds the model: while they stay there below the paths, a path records only
    // what depends on its state. Otherwise (rewound away, or made while nothing recorded and read while the
    // tape records) a path recomputes them; the values are the same either way.
    std::vector<Dual> plan_;
    bool plan_ready_ = false;
    bool plan_recorded_ = false;
    ad::node::NodeRef plan_last_;
};

}  // namespace marivel::models::lgm::lgmmarketmodel

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "ad/tape.hpp"
#include "pricers/fixedincome/backwardfourierevolutionbondpricer.hpp"
#include "pricers/fixedincome/fouriermeasures.hpp"

// The reverse sweeps of the Fourier valuation: the partials of a value of fixed amounts (the roll-back kept and
// swept back, then the shift fitting), and of a bond whose coupons the model fixes, a step at a time on its own
// stretch of the tape, its convolutions swept by hand.

namespace marivel::pricers::fixedincome::backwardfourierevolutionbondpricer {

using namespace detail;

namespace {

// A list kept for every step of the roll-back (n × N numbers), in pages mapped for it: freed, it goes back whole
// whatever the heap took above it meanwhile.
template <class X>
using Steps = utils::heaprelease::MappedList<X>;

// The partial in Δz of Σ a·b over the nodes of step r, b carrying the step's tilts (a value read by the step's
// convolution with its adjoint, or state prices carried forward with theirs).
double tilt_dz_bar(const StateGrid<double>& g, std::size_t r, const double* a, const double* b) {
    const double rate = g.scale(r + 1) * g.end_weight[r] * g.dts[r];
    double total = 0.0;
    for (std::size_t m = 0; m < g.N; ++m) total += a[m] * b[m] * g.offset(m);
    return -total * rate;
}

// The partials of a state grid's inputs (the discount factors at the step ends and the step variances) from
// those of its shifts, its kernels' variances in node units and its spacing: the shift fitting swept back over
// the state prices it kept.
struct InputBars {
    std::vector<double> factors, variances;
};

Result<InputBars> input_bars(detail::StateGrid<double>& g, const std::vector<double>& variances,
                             double standard_deviations, std::vector<double> shift_bar, std::vector<double> s2_bar,
                             double dz_bar, WorkMeter& meter) {
    const std::size_t n = g.n, N = g.N;
    InputBars out{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)};
    std::vector<double> qbar(N, 0.0), ubar(N), y(N), d0(N), ybar(N), u(N), tilt;
    for (std::size_t i = n; i-- > 0;) {
        if (meter.stop_after(2 * N * (g.kernel(i).h() + 2))) return utils::cancellation::cancelled();
        const auto& q1 = g.prices[i + 1];
        const auto& q0 = g.prices[i];
        const double p = g.factors[i], mass = g.mass[i], dt = g.dts[i];
        double qq = 0.0;
        for (std::size_t m = 0; m < N; ++m) qq += qbar[m] * q1[m];
        const double mass_bar = shift_bar[i] / (dt * mass) - qq / mass;
        out.factors[i] += qq / p - shift_bar[i] / (dt * p);
        for (std::size_t m = 0; m < N; ++m) ubar[m] = qbar[m] * p / mass + mass_bar;
        // The state prices carried, tilted, before they are scaled to the curve.
        for (std::size_t m = 0; m < N; ++m) u[m] = q1[m] * mass / p;
        dz_bar += tilt_dz_bar(g, i, ubar.data(), u.data());
        g.tilts(i, tilt);
        for (std::size_t m = 0; m < N; ++m) ubar[m] *= tilt[m];
        for (std::size_t k = 0; k < N; ++k) {
            d0[k] = q0[k] == 0.0 ? 0.0 : std::exp(-g.state(i, k) * dt);
            y[k] = q0[k] == 0.0 ? 0.0 : q0[k] * d0[k];
        }
        s2_bar[i] += kernel_bar(g.kernel(i), y.data(), ubar.data(), N, g.pad);
        convolve_plain(g.kernel(i), ubar.data(), ybar.data(), N, g.pad);
        for (std::size_t k = 0; k < N; ++k) {
            qbar[k] = ybar[k] * d0[k];
            if (y[k] != 0.0) dz_bar -= ybar[k] * y[k] * g.offset(k) * g.scale(i) * g.start_weight[i] * dt;
        }
    }
    const double dz = g.dz;
    for (std::size_t i = 0; i < n; ++i) {
        out.variances[i] += s2_bar[i] * g.fineness(i) / (dz * dz);
        dz_bar -= 2.0 * g.s2[i] * s2_bar[i] / dz;
    }
    // dz = 2L/N with L = sd·√ΣV, unless the floor holds it.
    double total = 0.0;
    for (double v : variances) total += v;
    const double width = standard_deviations * std::sqrt(total);
    if (total > 0.0 && width > 1e-4) {
        const double width_bar = 2.0 * dz_bar / static_cast<double>(N);
        for (double& v : out.variances) v += width_bar * width / (2.0 * total);
    }
    return out;
}

// The plain value with its partials to the discount factors at the step ends, the step variances, the spread
// and the grid's cashflows: the roll-back run with its states kept, then swept back.
struct FourierAdjoint {
    double value = 0.0;
    std::vector<double> d_factors, d_variances, d_cashflows, d_owed;
    double d_spread = 0.0;
};

Result<FourierAdjoint> fourier_adjoint(FourierPlan& p, const std::vector<double>& variances,
                                       double standard_deviations, double spread) {
    auto& g = p.g;
    const std::size_t n = g.n, N = g.N;
    const auto& grid = p.grid;
    WorkMeter& meter = p.meter;
    const auto stopped = [] { return utils::cancellation::cancelled(); };

    // The roll-back, keeping every step's values and where the calls bound, and each owed coupon's rolled payment
    // on the steps from its first owing call to its payment (index r − from).
    const auto& owed = grid.owed;
    Steps<Steps<double>> values(n + 1);
    Steps<Steps<char>> called(n);
    std::vector<Steps<Steps<double>>> owed_values(owed.size());
    for (std::size_t c = 0; c < owed.size(); ++c) {
        owed_values[c].resize(owed[c].payment_step - owed[c].from_step + 1);
        owed_values[c].back().assign(N, owed[c].amount);
    }
    values[n].assign(N, grid.cashflows[n]);
    // Each step's kinks, with the discounted continuation on their two nodes.
    struct SweptKink {
        KinkAt<double> at;
        double lower_continuation, upper_continuation;
    };
    Steps<Steps<SweptKink>> kinks(n);
    std::vector<KinkAt<double>> met;
    const auto weights = kink_weights(g, grid.exercise);
    for (std::size_t r = n; r-- > 0;) {
        if (meter.stop_after(N * (g.kernel(r).h() + 1))) return stopped();
        const double spread_discount = std::exp(-spread * g.dts[r]);
        const double* discounts = p.discounts.data() + r * N;
        bool owing = false;
        for (std::size_t c = 0; c < owed.size(); ++c) {
            if (!owes(grid, c, r)) continue;
            owing = true;
            auto& rolled = owed_values[c][r - owed[c].from_step];
            rolled.resize(N);
            MV_CHECK(g.convolve(r, owed_values[c][r + 1 - owed[c].from_step], p.w));
            for (std::size_t k = 0; k < N; ++k) rolled[k] = p.w[k] * (discounts[k] * spread_discount);
        }
        MV_CHECK(g.convolve(r, values[r + 1], p.w));
        values[r].resize(N);
        called[r].assign(N, 0);
        const auto& call = grid.exercise[r];
        double before = std::numeric_limits<double>::quiet_NaN(), continued = before;
        for (std::size_t k = 0; k < N; ++k) {
            double v = p.w[k] * (discounts[k] * spread_discount);
            double price = call ? *call : 0.0;
            if (owing)
                for (std::size_t c = 0; c < owed.size(); ++c)
                    if (owes(grid, c, r)) price += owed_values[c][r - owed[c].from_step][k];
            if (call) {
                const double here = v - price;
                if (crosses(before, here)) kinks[r].push_back({{k, before, here}, continued, v});
                before = here;
                continued = v;
            }
            if (call && (price < v || std::isnan(v))) {
                v = price;
                called[r][k] = 1;
            }
            values[r][k] = v + grid.cashflows[r];
        }
        met.clear();
        for (const auto& kn : kinks[r]) met.push_back(kn.at);
        settle_kinks(values[r], met, weights[r]);
    }
    FourierAdjoint out;
    out.value = values[0][g.centre];
    out.d_cashflows.assign(n + 1, 0.0);
    out.d_owed.assign(owed.size(), 0.0);
    std::vector<double> shift_bar(n, 0.0), s2_bar(n, 0.0);
    double dz_bar = 0.0;
    // The owed payments' adjoints, laid out as their values.
    std::vector<Steps<Steps<double>>> owed_bar(owed.size());
    for (std::size_t c = 0; c < owed.size(); ++c) owed_bar[c].assign(owed_values[c].size(), Steps<double>(N, 0.0));

    // A node's discounted continuation `v` with adjoint `b`: the exponent's adjoint to the shift, the spread and the
    // spacing, the continuation's to `w_bar`.
    const auto discounted = [&](std::size_t r, std::size_t k, double b, double v, double disc, std::vector<double>& w_bar) {
        const double dt = g.dts[r], e_bar = b * v;
        shift_bar[r] -= dt * e_bar;
        out.d_spread -= dt * e_bar;
        dz_bar -= dt * e_bar * g.offset(k) * g.scale(r) * g.start_weight[r];
        w_bar[k] = b * disc;
    };
    std::vector<double> bar(N, 0.0), w_bar(N), next(owed.empty() ? 0 : N), tilt, tilted(N);
    // The values a step's convolution reads carry its tilts: their adjoints pass through them to Δz.
    const auto through_tilts = [&](std::size_t r, const auto& read, std::vector<double>& read_bar) {
        for (std::size_t k = 0; k < N; ++k) tilted[k] = read[k] * tilt[k];
        s2_bar[r] += kernel_bar(g.kernel(r), w_bar.data(), tilted.data(), N, g.pad);
        convolve_transposed_plain(g.kernel(r), w_bar.data(), read_bar.data(), N, g.pad, g.full);
        for (std::size_t k = 0; k < N; ++k) read_bar[k] *= tilt[k];
        dz_bar += tilt_dz_bar(g, r, read_bar.data(), read.data());
    };
    // Per node of a step's kinks: the adjoint its shares pass to the continuation less the price, and the
    // continuation itself.
    const double none = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> kink_bar(N, 0.0), kink_continuation(N, none);
    bar[g.centre] = 1.0;
    for (std::size_t r = 0; r < n; ++r) {
        if (meter.stop_after(2 * N * (g.kernel(r).h() + 1))) return stopped();
        std::fill(w_bar.begin(), w_bar.end(), 0.0);
        const double spread_discount = std::exp(-spread * g.dts[r]);
        for (const auto& kn : kinks[r]) {
            const std::size_t lo = kn.at.node - 1, up = kn.at.node;
            const auto d = kink_share_partials(kn.at.before, kn.at.here);
            kink_bar[lo] -= weights[r] * (bar[lo] * d.lower_before + bar[up] * d.upper_before);
            kink_bar[up] -= weights[r] * (bar[lo] * d.lower_here + bar[up] * d.upper_here);
            kink_continuation[lo] = kn.lower_continuation;
            kink_continuation[up] = kn.upper_continuation;
        }
        for (std::size_t k = 0; k < N; ++k) {
            if (bar[k] == 0.0 && kink_bar[k] == 0.0) continue;
            out.d_cashflows[r] += bar[k];
            // A node's value is its price where the call binds, else its continuation; beside a kink both also
            // reach it through the shares.
            const double to_price = (called[r][k] ? bar[k] : 0.0) - kink_bar[k];
            const double to_continuation = (called[r][k] ? 0.0 : bar[k]) + kink_bar[k];
            if (to_price != 0.0)
                for (std::size_t c = 0; c < owed.size(); ++c)
                    if (owes(grid, c, r)) owed_bar[c][r - owed[c].from_step][k] += to_price;
            if (to_continuation != 0.0) {
                const double v = std::isnan(kink_continuation[k]) ? values[r][k] - grid.cashflows[r]
                                                                  : kink_continuation[k];
                discounted(r, k, to_continuation, v, p.discounts[r * N + k] * spread_discount, w_bar);
            }
        }
        for (const auto& kn : kinks[r]) {
            kink_bar[kn.at.node - 1] = kink_bar[kn.at.node] = 0.0;
            kink_continuation[kn.at.node - 1] = kink_continuation[kn.at.node] = none;
        }
        g.tilts(r, tilt);
        through_tilts(r, values[r + 1], bar);
        for (std::size_t c = 0; c < owed.size(); ++c) {
            if (!owes(grid, c, r)) continue;
            const std::size_t at = r - owed[c].from_step;
            std::fill(w_bar.begin(), w_bar.end(), 0.0);
            for (std::size_t k = 0; k < N; ++k)
                if (const double b = owed_bar[c][at][k]; b != 0.0)
                    discounted(r, k, b, owed_values[c][at][k], p.discounts[r * N + k] * spread_discount, w_bar);
            through_tilts(r, owed_values[c][at + 1], next);
            for (std::size_t k = 0; k < N; ++k) owed_bar[c][at + 1][k] += next[k];
        }
    }
    for (double b : bar) out.d_cashflows[n] += b;
    for (std::size_t c = 0; c < owed.size(); ++c)
        for (double b : owed_bar[c].back()) out.d_owed[c] += b;
    MV_TRY(auto inputs, input_bars(g, variances, standard_deviations, std::move(shift_bar), std::move(s2_bar), dz_bar, meter));
    out.d_factors = std::move(inputs.factors);
    out.d_variances = std::move(inputs.variances);
    return out;
}

// A stretch of the thread's tape recorded and swept on its own, above all recorded before it: every number it
// reads from outside enters as a fresh leaf, so its sweep ends within it. Dropped, the mark put back, when done.
class Stretch {
public:
    Stretch() : tape_(ad::tape::thread_tape()), outer_mark_(tape_.mark()) { tape_.set_mark_fwd(); }
    ~Stretch() {
        tape_.rewind_to_mark_fwd();
        tape_.restore_mark_fwd(outer_mark_);
    }
    Stretch(const Stretch&) = delete;
    Stretch& operator=(const Stretch&) = delete;

    // `slot` becomes a leaf of its value; once swept its adjoint is added to `bar` and a constant put back.
    void take(Dual& slot, double& bar) {
        slot = Dual::make(slot.value());
        taken_.push_back({&slot, &bar});
    }
    // Any list of numbers (a row kept in mapped pages, a scratch vector).
    template <class Row>
    std::vector<Dual> leaves(const Row& values) const {
        std::vector<Dual> out;
        out.reserve(values.size());
        for (double v : values) out.push_back(Dual::make(v));
        return out;
    }
    // What the sweep starts from: the sum of each output times its adjoint.
    void seed(const Dual& out, double bar) {
        if (bar != 0.0 && out.has_node()) seeds_.emplace_back(out.node(), bar);
    }
    Status sweep() {
        auto loss = tape_.begin_node();
        for (const auto& [ref, bar] : seeds_) loss.add(ref, ad::forward::lift<ad::forward::Fwd2>(bar));
        MV_CHECK(tape_.backward_from(tape_.commit_node()));
        for (auto& [slot, bar] : taken_) {
            MV_TRY(const auto a, tape_.adjoint(slot->node()));
            *bar += ad::forward::primal(a);
            *slot = Dual::constant(slot->value());
        }
        taken_.clear();
        return {};
    }
    // After the sweep: the adjoints of `leaves`, added to `bars` (or in place of them).
    template <class Bars>
    Status read(const std::vector<Dual>& leaves, Bars& bars, bool add) const {
        bars.resize(leaves.size(), 0.0);
        for (std::size_t k = 0; k < leaves.size(); ++k) {
            MV_TRY(const auto a, tape_.adjoint(leaves[k].node()));
            bars[k] = add ? bars[k] + ad::forward::primal(a) : ad::forward::primal(a);
        }
        return {};
    }

private:
    ad::tape::Tape& tape_;
    std::size_t outer_mark_;
    std::vector<std::pair<Dual*, double*>> taken_;
    std::vector<std::pair<ad::node::NodeRef, double>> seeds_;
};

// The adjoints of the state grid's numbers.
struct GridBars {
    std::vector<double> s2, shifts;
    double dz = 0.0;
    explicit GridBars(std::size_t n) : s2(n, 0.0), shifts(n, 0.0) {}
};

// The numbers step r reads from the state grid, as leaves of the stretch.
void take_grid(Stretch& s, detail::StateGrid<Dual>& local, std::size_t r, GridBars& bars) {
    s.take(local.dz, bars.dz);
    s.take(local.s2[r], bars.s2[r]);
    s.take(local.shifts[r], bars.shifts[r]);
}

}  // namespace

namespace detail {

struct OffTapeConvolutions {
    struct Done {
        std::size_t r;
        bool transposed;
        std::vector<Dual> in, out;  // out: fresh leaves holding the plain convolution's values
    };
    StateGrid<double>& plain;  // whose convolution gives the plain run's numbers
    std::vector<Done> done;
    std::vector<double> scratch_in, scratch_out;
};

Status convolve_off_tape(OffTapeConvolutions& off, std::size_t r, bool transposed, const std::vector<Dual>& next,
                         std::vector<Dual>& out) {
    const std::size_t N = next.size();
    off.scratch_in.resize(N);
    off.scratch_out.resize(N);
    for (std::size_t k = 0; k < N; ++k) off.scratch_in[k] = next[k].value();
    MV_CHECK(off.plain.convolve(r, off.scratch_in, off.scratch_out, transposed));
    for (std::size_t k = 0; k < N; ++k) out[k] = Dual::make(off.scratch_out[k]);
    off.done.push_back({r, transposed, next, out});
    return {};
}

}  // namespace detail

namespace {

// A stretch's convolutions go off the tape while it lives.
class OffTape {
public:
    OffTape(detail::StateGrid<Dual>& local, detail::StateGrid<double>& plain) : local_(local), off_{plain, {}, {}, {}} {
        local_.off_tape = &off_;
    }
    ~OffTape() { local_.off_tape = nullptr; }
    OffTape(const OffTape&) = delete;
    OffTape& operator=(const OffTape&) = delete;
    std::vector<detail::OffTapeConvolutions::Done>& done() { return off_.done; }

    // The sweep of one convolution by hand: the adjoint of K is Kᵀ and of Kᵀ is K; the kernel's own adjoint
    // goes to its variance in node units.
    template <class OutBars>
    Status adjoint(const detail::OffTapeConvolutions::Done& d, const OutBars& out_bar, std::vector<double>& in_bar,
                   GridBars& bars) {
        auto& g = off_.plain;
        const std::size_t N = g.N;
        in_.resize(N);
        for (std::size_t k = 0; k < N; ++k) in_[k] = d.in[k].value();
        in_bar.resize(N);
        const Kernel& kn = g.kernel(d.r);
        g.tilts(d.r, tilt_);
        tilted_.resize(N);
        if (!d.transposed) {
            // out = K·(tilts·in)
            for (std::size_t k = 0; k < N; ++k) tilted_[k] = in_[k] * tilt_[k];
            bars.s2[d.r] += kernel_bar(kn, out_bar.data(), tilted_.data(), N, g.pad);
            convolve_transposed_plain(kn, out_bar.data(), in_bar.data(), N, g.pad, g.full);
            for (std::size_t k = 0; k < N; ++k) in_bar[k] *= tilt_[k];
            bars.dz += tilt_dz_bar(g, d.r, in_bar.data(), in_.data());
        } else {
            // out = tilts·(Kᵀ·in)
            out_.resize(N);
            for (std::size_t k = 0; k < N; ++k) tilted_[k] = out_bar[k] * tilt_[k], out_[k] = d.out[k].value();
            bars.s2[d.r] += kernel_bar(kn, in_.data(), tilted_.data(), N, g.pad);
            convolve_plain(kn, tilted_.data(), in_bar.data(), N, g.pad);
            bars.dz += tilt_dz_bar(g, d.r, out_bar.data(), out_.data());
        }
        return {};
    }

private:
    detail::StateGrid<Dual>& local_;
    detail::OffTapeConvolutions off_;
    std::vector<double> in_, out_, tilt_, tilted_;
};

// A step carried forward ends in its convolution: the adjoints of its outputs pass through it by hand and seed
// the discounted values it convolved, which the tape holds.
template <class OutBars>
Status seed_through_convolution(Stretch& s, OffTape& off, const OutBars& out_bar, GridBars& bars) {
    if (off.done().size() != 1) return MVError::unexpected("Fourier forward step without its one convolution");
    std::vector<double> in_bar;
    MV_CHECK(off.adjoint(off.done()[0], out_bar, in_bar, bars));
    const auto& scattered = off.done()[0].in;
    for (std::size_t k = 0; k < scattered.size(); ++k) s.seed(scattered[k], in_bar[k]);
    return {};
}

// The plain grid with every number a constant of the same value: what a stretch reads where it takes no leaf.
detail::StateGrid<Dual> constant_grid(const detail::StateGrid<double>& p) {
    detail::StateGrid<Dual> c;
    c.n = p.n, c.N = p.N, c.centre = p.centre;
    c.times = p.times, c.dts = p.dts, c.start_weight = p.start_weight, c.end_weight = p.end_weight;
    for (double v : p.s2) c.s2.push_back(Dual::constant(v));
    for (double v : p.shifts) c.shifts.push_back(Dual::constant(v));
    c.kernels = p.kernels, c.kernel_of = p.kernel_of, c.factors = p.factors, c.mass = p.mass, c.levels = p.levels;
    c.dz = Dual::constant(p.dz);
    c.half_width = p.half_width;
    return c;
}

// What the plain evolution hands its reverse sweep: each step's values and what was in flight before it (its
// rows without their scratch), and the values at the root; every row in pages mapped for it.
struct EvolutionTrace {
    struct Bond {
        std::size_t coupon;
        bool payment;
        KeptRow<double> values;
    };
    struct Held {
        std::size_t coupon;
        KeptRow<double> unit;
    };
    struct Owed {
        std::size_t from, payment;
        KeptRow<double> values;
        std::size_t coupon;
    };
    struct Flight {
        Steps<Bond> bonds;
        Steps<Held> held;
        Steps<Owed> owed;
        std::size_t size() const { return bonds.size() + held.size() + owed.size(); }
    };
    KeptRows<double> values;
    Steps<Flight> flights;
    KeptRow<double> at_root;

    explicit EvolutionTrace(std::size_t n) : values(n), flights(n) {}
    void step(std::size_t r, const std::vector<double>& v, const InFlight<double>& in_flight) {
        values[r].assign(v.begin(), v.end());
        auto& kept = flights[r];
        kept.bonds.reserve(in_flight.bonds.size());
        kept.held.reserve(in_flight.held.size());
        kept.owed.reserve(in_flight.owed.size());
        const auto row = [](const std::vector<double>& x) { return KeptRow<double>(x.begin(), x.end()); };
        for (const auto& b : in_flight.bonds) kept.bonds.push_back({b.coupon, b.payment, row(b.values)});
        for (const auto& h : in_flight.held) kept.held.push_back({h.coupon, row(h.unit)});
        for (const auto& b : in_flight.owed) kept.owed.push_back({b.from, b.payment, row(b.values), b.coupon});
    }
    void root(const std::vector<double>& v) { at_root.assign(v.begin(), v.end()); }
    // What step r kept, once its sweep has read it.
    void release(std::size_t r) {
        KeptRow<double>().swap(values[r]);
        flights[r] = {};
    }
};

// The value of a bond whose coupons the model fixes, on the tape as one node over the curve's discount factors at
// the step ends, the step variances, the cashflows, the spread and the coupons' basis, spread and projected
// amount. Its partials come from a reverse sweep of the plain evolution a step at a time: each step recorded alone
// from the numbers the plain run kept, swept and dropped, so the tape holds one step rather than the grid; the
// shifts' and kernels' partials then go back through the fit to the curve and the variances. The value is the
// plain run's.
Result<Dual> stepwise_index_value(const CallableBondModel<Dual>& model, const FourierGridConfiguration& fourier,
                                  const BondValuationContext<Dual>& context, const Dual& spread) {
    MV_TRY(auto grid, checked_grid(model, fourier, context));
    MV_CHECK(bondevents::place_index_coupons(grid, context.leg, context.discount_curve, context.settlement_date,
                                             model.time_grid));
    // Coupons shorter than a step keep their projected amounts: nothing for the model to fix.
    if (grid.index_coupons.empty()) return backward_fourier_value(model, fourier, context, spread);
    WorkMeter meter;
    MV_TRY(auto in, grid_inputs(model, grid.times, context.discount_curve, meter));
    const auto pin = plain_inputs(in);
    const std::size_t n = grid.steps, N = fourier.points, C = grid.index_coupons.size();
    const double width = fourier_half_width(pin.variances, fourier.standard_deviations);
    MV_CHECK(check_carried(model, context, grid, pin.variances, pin.factors, fourier, Road::Index,
                           3.0 * index_passes(grid), meter));
    // A grid too large is refused before anything is sized on it.
    MV_CHECK(utils::memorybudget::check(stepwise_index_bytes(grid, N), grid_text(N, n)));
    const auto refine = refinement(grid);
    MV_CHECK(check_work(pin.variances, width, N, 3.0 * index_passes(grid), &refine, [&] {
        return searched_remedy(model, context, grid, pin.variances, pin.factors, Road::Index, 3.0 * index_passes(grid),
                               meter);
    }));
    const auto pmodel = plain_model(model);
    auto pgrid = event_grid_of<double>(grid);
    MV_CHECK(check_index_accuracy(pmodel, pgrid, pin, fourier, meter,
                                  time_road(model, context, Road::Index, meter)));

    // The plain run, keeping what each step reads.
    MV_TRY(auto pg, state_grid<double>(pin, grid.times, pmodel.parameters.alpha, N, width, meter, true, refine));
    HoldTrace hold;
    MV_TRY(const bool exact, settle_held(pg, pgrid, spread.value(), meter, &hold));
    const Settlement settle{exact};
    EvolutionTrace trace(n);
    MV_TRY(const double value, index_evolution(pgrid, pg, spread.value(), meter, settle, trace));

    auto lg = constant_grid(pg);
    auto lgrid = event_grid_of<Dual>(grid);
    const auto& coupons = pgrid.index_coupons;
    for (std::size_t c = 0; c < C; ++c) lgrid.index_coupons[c].held_amounts.resize(coupons[c].held_amounts.size());
    GridBars gb(n);
    std::vector<double> d_cashflows(n + 1, 0.0), d_basis(C, 0.0), d_coupon_spread(C, 0.0), d_amount(C, 0.0),
        d_owed(grid.owed.size(), 0.0);
    double d_spread = 0.0;
    // The held amounts' adjoints where a call reads them, as the amounts are laid out.
    std::vector<KeptRows<double>> d_held(C);
    for (std::size_t c = 0; c < C; ++c) d_held[c].resize(coupons[c].held_amounts.size());
    // Each held coupon's amounts as leaves, in the place of the step that reads them while it is recorded: one row
    // a coupon, made once, so that the step's recording takes no pages the rows kept beside it would pin.
    std::vector<KeptRow<Dual>> held_leaves(C);
    const auto take_coupon = [&](Stretch& s, std::size_t c) {
        s.take(lgrid.index_coupons[c].basis, d_basis[c]);
        s.take(lgrid.index_coupons[c].spread, d_coupon_spread[c]);
    };

    // The root reads the values at step 0 on its node.
    std::vector<double> vbar(N, 0.0);
    vbar[pg.centre] = 1.0;
    // The evolution's steps in reverse: the adjoints of each step's outputs to those of its inputs.
    {
        // The adjoints of what is in flight: bonds by 2 × coupon + payment, held units by coupon, owed payments by
        // their place in the grid's list; empty reads zero.
        std::vector<std::vector<double>> bbar(2 * C), hbar(C), obar(grid.owed.size());
        IndexScratch<Dual> scratch(N, C);
        for (std::size_t r = 0; r < n; ++r) {
            const auto& kept = trace.flights[r];
            if (meter.stop_after((1 + kept.size()) * N * (pg.kernel(r).h() + 2)))
                return utils::cancellation::cancelled();
            Stretch s;
            OffTape off(lg, pg);
            take_grid(s, lg, r, gb);
            s.take(lgrid.cashflows[r], d_cashflows[r]);
            Dual local_spread = Dual::constant(spread.value());
            s.take(local_spread, d_spread);
            std::vector<std::pair<std::size_t, std::vector<Dual>>> held;
            for (std::size_t c = 0; c < C; ++c) {
                if (coupons[c].fixing_step == r) take_coupon(s, c);
                if (!bondevents::holds_on(coupons[c], pgrid.exercise, r)) continue;
                const std::size_t j = r - coupons[c].fixing_step - 1;
                auto leaves = s.leaves(coupons[c].held_amounts[j]);
                held_leaves[c].assign(leaves.begin(), leaves.end());
                std::swap(held_leaves[c], lgrid.index_coupons[c].held_amounts[j]);
                held.emplace_back(c, std::move(leaves));
            }
            const auto inputs = s.leaves(trace.values[r]);
            auto values = inputs;
            // What starts at this step starts at one (a bond, a held unit) or at the owed amount.
            const auto ones = [&] { return std::vector<Dual>(N, Dual::constant(1.0)); };
            InFlight<Dual> flight;
            for (const auto& b : kept.bonds) {
                const auto& c = coupons[b.coupon];
                const bool fresh = (b.payment ? c.payment_step : c.end_step) == r + 1;
                flight.bonds.push_back({b.coupon, b.payment, fresh ? ones() : s.leaves(b.values), std::vector<Dual>(N)});
            }
            for (const auto& h : kept.held)
                flight.held.push_back({h.coupon, coupons[h.coupon].payment_step == r + 1 ? ones() : s.leaves(h.unit), {}});
            for (const auto& b : kept.owed) flight.owed.push_back({b.from, b.payment, s.leaves(b.values), {}, b.coupon});
            MV_CHECK(index_step(lgrid, lg, local_spread, r, settle, false, values, flight, scratch));
            const auto seed = [&](const std::vector<Dual>& out, const std::vector<double>& bar) {
                for (std::size_t k = 0; k < bar.size(); ++k) s.seed(out[k], bar[k]);
            };
            seed(values, vbar);
            for (const auto& b : flight.bonds) seed(b.values, bbar[2 * b.coupon + b.payment]);
            for (const auto& h : flight.held) seed(h.unit, hbar[h.coupon]);
            for (const auto& b : flight.owed) seed(b.values, obar[b.coupon]);
            MV_CHECK(s.sweep());
            // The step's inputs reach its outputs only through its convolutions, one for each in flight in turn
            // (bonds, held units, owed payments), then the value's. A roll starting here keeps no adjoint but an
            // owed payment's, which is its amount's.
            const auto& convolutions = off.done();
            if (convolutions.size() != flight.size() + 1)
                return MVError::unexpected("Fourier step without a convolution per roll and value");
            std::vector<double> w_bar;
            std::size_t i = 0;
            const auto through = [&](std::vector<double>& bar) -> Status {
                MV_CHECK(s.read(convolutions[i].out, w_bar, false));
                MV_CHECK(off.adjoint(convolutions[i], w_bar, bar, gb));
                ++i;
                return {};
            };
            for (const auto& b : flight.bonds) {
                auto& bar = bbar[2 * b.coupon + b.payment];
                MV_CHECK(through(bar));
                const auto& c = coupons[b.coupon];
                if ((b.payment ? c.payment_step : c.end_step) == r + 1) bar.clear();
            }
            for (const auto& h : flight.held) {
                MV_CHECK(through(hbar[h.coupon]));
                if (coupons[h.coupon].payment_step == r + 1) hbar[h.coupon].clear();
            }
            for (const auto& b : flight.owed) {
                auto& bar = obar[b.coupon];
                MV_CHECK(through(bar));
                if (b.payment != r + 1) continue;
                for (double x : bar) d_owed[b.coupon] += x;
                bar.clear();
            }
            MV_CHECK(through(vbar));
            for (auto& [c, leaves] : held) {
                const std::size_t j = r - coupons[c].fixing_step - 1;
                MV_CHECK(s.read(leaves, d_held[c][j], true));
                std::swap(held_leaves[c], lgrid.index_coupons[c].held_amounts[j]);
            }
            trace.release(r);
        }
        for (std::size_t k = 0; k < N; ++k) d_cashflows[n] += vbar[k];
    }
    // The held amounts back through their carrying forward, the coupons' amounts on their fixing states and their
    // rate bonds' roll-back, then the state prices to the root (which holds one on its node whatever the grid).
    if (hold.reach > 0) {
        KeptRows<double> pbar(hold.reach + 1, KeptRow<double>(N, 0.0));
        for (std::size_t c = 0; c < C; ++c) {
            if (!coupons[c].held) continue;
            const auto& kept = hold.coupons[c];
            const std::size_t f = coupons[c].fixing_step, paid = coupons[c].payment_step;
            std::vector<double> wbar(N, 0.0);
            double lo_bar = 0.0, hi_bar = 0.0;
            for (std::size_t i = paid; i-- > f;) {
                if (bondevents::holds_on(coupons[c], pgrid.exercise, i + 1)) {
                    Stretch s;
                    Dual lo = Dual::constant(kept.lo), hi = Dual::constant(kept.hi);
                    Dual fallback = Dual::constant(coupons[c].amount);
                    s.take(lo, lo_bar);
                    s.take(hi, hi_bar);
                    s.take(fallback, d_amount[c]);
                    const auto weighted = s.leaves(kept.weighted[i + 1 - f]);
                    const auto prices = s.leaves(hold.prices[i + 1]);
                    const auto& bar = d_held[c][i - f];
                    for (std::size_t k = 0; k < N; ++k)
                        s.seed(bondevents::held_amount(weighted[k], prices[k], lo, hi, fallback), bar[k]);
                    MV_CHECK(s.sweep());
                    MV_CHECK(s.read(weighted, wbar, true));
                    MV_CHECK(s.read(prices, pbar[i + 1], true));
                }
                Stretch s;
                OffTape off(lg, pg);
                take_grid(s, lg, i, gb);
                GridSteps<Dual> steps(lg, meter);
                const auto in_values = s.leaves(kept.weighted[i - f]);
                std::vector<Dual> out(N);
                MV_CHECK(steps.forward(i, in_values, out));
                MV_CHECK(seed_through_convolution(s, off, wbar, gb));
                MV_CHECK(s.sweep());
                MV_CHECK(s.read(in_values, wbar, false));
            }
            std::vector<double> bond_bar;
            {
                Stretch s;
                take_coupon(s, c);
                const auto bond = s.leaves(kept.bond);
                const auto prices = s.leaves(hold.prices[f]);
                for (std::size_t k = 0; k < N; ++k) {
                    MV_TRY(const Dual amount, bondevents::index_coupon_amount(lgrid.index_coupons[c], bond[k]));
                    s.seed(Dual(amount * prices[k]), wbar[k]);
                    if (k == kept.lowest) s.seed(amount, lo_bar);
                    if (k == kept.highest) s.seed(amount, hi_bar);
                }
                MV_CHECK(s.sweep());
                MV_CHECK(s.read(bond, bond_bar, false));
                MV_CHECK(s.read(prices, pbar[f], true));
            }
            for (std::size_t r = f; r < coupons[c].end_step; ++r) {
                Stretch s;
                OffTape off(lg, pg);
                take_grid(s, lg, r, gb);
                GridSteps<Dual> steps(lg, meter);
                const auto in_values = s.leaves(kept.rolled[r - f]);
                auto v = in_values;
                MV_CHECK(steps.roll_step(r, v));
                for (std::size_t k = 0; k < N; ++k) s.seed(v[k], bond_bar[k]);
                MV_CHECK(s.sweep());
                // The bond reaches the step's values only through its convolution.
                std::vector<double> w_bar;
                MV_CHECK(s.read(off.done().at(0).out, w_bar, false));
                MV_CHECK(off.adjoint(off.done()[0], w_bar, bond_bar, gb));
            }
        }
        for (std::size_t i = hold.reach; i-- > 0;) {
            Stretch s;
            OffTape off(lg, pg);
            take_grid(s, lg, i, gb);
            GridSteps<Dual> steps(lg, meter);
            const auto in_values = s.leaves(hold.prices[i]);
            std::vector<Dual> out(N);
            MV_CHECK(steps.forward(i, in_values, out));
            MV_CHECK(seed_through_convolution(s, off, pbar[i + 1], gb));
            MV_CHECK(s.sweep());
            MV_CHECK(s.read(in_values, pbar[i], true));
        }
    }
    MV_TRY(auto inputs, input_bars(pg, pin.variances, fourier.standard_deviations, std::move(gb.shifts),
                                   std::move(gb.s2), gb.dz, meter));

    callablebond::RecordedNode node;
    for (std::size_t r = 0; r < n; ++r)
        node.add(in.factors[r], inputs.factors[r]), node.add(in.variances[r], inputs.variances[r]);
    for (std::size_t r = 0; r <= n; ++r) node.add(grid.cashflows[r], d_cashflows[r]);
    node.add(spread, d_spread);
    for (std::size_t c = 0; c < C; ++c) {
        node.add(grid.index_coupons[c].basis, d_basis[c]);
        node.add(grid.index_coupons[c].spread, d_coupon_spread[c]);
        node.add(grid.index_coupons[c].amount, d_amount[c]);
    }
    for (std::size_t c = 0; c < grid.owed.size(); ++c) node.add(grid.owed[c].amount, d_owed[c]);
    return std::move(node).finish(value);
}

}  // namespace

Result<Dual> recorded_fourier_value(const CallableBondModel<Dual>& model, const FourierGridConfiguration& fourier,
                                    const BondValuationContext<Dual>& context, const Dual& spread) {
    // Coupons the model fixes: a step at a time on the tape while it records (the sweep below knows fixed amounts
    // only), the plain evolution on the dual numbers otherwise.
    if (bondevents::has_index_coupons(context.leg, context.settlement_date)) {
        if (ad::tape::is_recording())
            return out_of_memory_as_error(fourier.points, [&] { return stepwise_index_value(model, fourier, context, spread); });
        return out_of_memory_as_error(fourier.points, [&] { return backward_fourier_value(model, fourier, context, spread); });
    }
    return out_of_memory_as_error(fourier.points, [&]() -> Result<Dual> {
        MV_TRY(auto grid, checked_grid(model, fourier, context));
        WorkMeter meter;
        MV_TRY(auto in, grid_inputs(model, grid.times, context.discount_curve, meter));
        const auto plain = plain_inputs(in);
        const std::size_t n = grid.steps, N = fourier.points;
        const double width = fourier_half_width(plain.variances, fourier.standard_deviations);
        MV_CHECK(check_carried(model, context, grid, plain.variances, plain.factors, fourier, Road::Fixed,
                               kRecordedPasses, meter));
        // The plan, every step's values, calls and state prices, and the sweep's lists.
        MV_CHECK(utils::memorybudget::check(grid_bytes(n, N, 3.2, 8), grid_text(N, n)));
        const auto refine = refinement(grid);
        MV_CHECK(check_work(plain.variances, width, N, kRecordedPasses, &refine, [&] {
            return searched_remedy(model, context, grid, plain.variances, plain.factors, Road::Fixed, kRecordedPasses,
                                   meter);
        }));
        const auto pmodel = plain_model(model);
        const auto time = time_road(model, context, Road::Fixed, meter);
        MV_TRY(auto plan, measured_plan(event_grid_of<double>(grid), plain, pmodel, fourier, true, &time));
        MV_TRY(const FourierAdjoint adj, fourier_adjoint(*plan, plain.variances, fourier.standard_deviations,
                                                         spread.value()));
        MV_CHECK(check_bounded(adj.value, plan->grid, plan->g.factors, spread.value(), N, plan->g.half_width,
                               plan->sigma, plan->alpha));

        callablebond::RecordedNode node;
        for (std::size_t i = 0; i < n; ++i)
            node.add(in.factors[i], adj.d_factors[i]), node.add(in.variances[i], adj.d_variances[i]);
        for (std::size_t i = 0; i <= n; ++i) node.add(grid.cashflows[i], adj.d_cashflows[i]);
        for (std::size_t c = 0; c < grid.owed.size(); ++c) node.add(grid.owed[c].amount, adj.d_owed[c]);
        node.add(spread, adj.d_spread);
        return std::move(node).finish(adj.value);
    });
}

}  // namespace marivel::pricers::fixedincome::backwardfourierevolutionbondpricer

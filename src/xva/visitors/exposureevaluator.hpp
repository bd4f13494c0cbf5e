#pragma once
// Which claims are still to be paid at each exposure date.
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "utils/heaprelease.hpp"
#include "xva/aggregator.hpp"
#include "xva/contigentclaim.hpp"
#include "xva/csa.hpp"
#include "xva/visitors/marketmodel.hpp"

namespace marivel::xva::visitors::exposureevaluator {

using contigentclaim::ContingentClaim;
using time::date::Date;

// One list per exposure date, in date order, of (position of the set in `names`, claim) for every claim paying
// strictly after that date: sets in the order of `names`, claims in their order within the set. A name
// missing from the map contributes nothing. The pointers refer into `claims`.
std::vector<std::vector<std::pair<std::size_t, const ContingentClaim*>>> live_claims_by_date(
    const std::vector<Date>& dates, const std::vector<std::string>& names,
    const std::map<std::string, std::vector<ContingentClaim>>& claims);

// Variation margin of one collateralised netting set, applied path by path to its values.
struct VariationMarginSimulation {
    bool needs_fx = false;
    // Position of the collateral FX request in every date's response block.
    std::size_t fx_request = 0;
    // Position of the remuneration discount request of each exposure date after the first.
    std::vector<std::size_t> remuneration_requests;
    double counterparty_threshold = 0.0;
    double own_threshold = 0.0;
    double minimum_transfer_amount = 0.0;
    bool variation_margin = false;

    // One collateralised value per input value; the balance accrues along the path at the simulated
    // remuneration rate and is held in the collateral currency.
    Result<std::vector<ad::dual::Dual>> adjust_path(const std::vector<ad::dual::Dual>& values,
                                                    const marketmodel::PathResponses<ad::dual::Dual>& responses) const;
    // The same into `out`, whose storage is reused.
    Status adjust_path_into(const std::vector<ad::dual::Dual>& values,
                            const marketmodel::PathResponses<ad::dual::Dual>& responses,
                            std::vector<ad::dual::Dual>& out) const;
};

// A path's values at every exposure date, and lists of them. They live in pages mapped for them: a run's paths
// run to hundreds of MiB, made on the workers' threads among their tapes, and freed they go back to the system
// whatever the heap took meanwhile (a module loaded, a table made between two runs).
using PathValues = utils::heaprelease::MappedList<double>;
using PathCube = utils::heaprelease::MappedList<PathValues>;

// What one block of consecutive paths produced; netting sets in name order.
struct ChunkResult {
    // Per set, one entry per path of the block, each the set's uncollateralised value at every exposure date.
    std::vector<PathCube> path_values;
    // Per set, one total per aggregator in the order of the set's factories.
    std::vector<std::vector<double>> aggregator_totals;
    std::vector<std::pair<std::string, double>> sensitivities;
};

// Labelled inputs of one worker's simulated market, in a fixed order.
using ModelInputs = std::vector<std::pair<std::string, ad::dual::Dual>>;
// The work done with one market model, given the model, its labelled inputs and the base curve's discount
// factors at the exposure dates on the worker's tape (empty when the set-up has none).
using ChunkBody = std::function<Result<ChunkResult>(marketmodel::MarketModel<ad::dual::Dual>&, const ModelInputs&,
                                                    const std::vector<ad::dual::Dual>&)>;

// Builds a market model on the calling thread's tape and runs the body once with it.
class XvaModelSetup {
public:
    virtual ~XvaModelSetup() = default;
    virtual std::size_t n_paths() const = 0;
    // The run's request list, which the claims' request indices point into.
    virtual const std::vector<preprocessorexecutor::SimulationRequest>& requests() const = 0;
    // A model answering `requests` (the evaluation passes the run's list with repeated requests merged).
    virtual Result<ChunkResult> with_model(const std::vector<Date>& dates,
                                           const std::vector<preprocessorexecutor::SimulationRequest>& requests,
                                           const ChunkBody& body) const = 0;
    // A model answering the run's own list.
    Result<ChunkResult> with_model(const std::vector<Date>& dates, const ChunkBody& body) const {
        return with_model(dates, requests(), body);
    }
    // Which of the set-up's models gives `part` of the answer to `request`, for error messages.
    virtual std::string model_of(const preprocessorexecutor::SimulationRequest& request,
                                 marketmodel::ResponsePart part) const {
        (void)request;
        (void)part;
        return "the simulated market";
    }
};

struct ExposureProfiles {
    std::vector<double> epe;
    std::vector<double> ene;
    std::vector<double> ee;
};

// The simulated uncollateralised values of one netting set, by path (global order) and exposure date, each on its
// date's forward measure: V(t) / (N(t) P(0, t)), so that a path average is what EE(t) P(0, t) is worth today.
struct NpvCube {
    std::string netting_set;
    std::vector<Date> dates;
    PathCube values;

    // Path averages of max(V, 0), min(V, 0) and V; a NaN value adds 0 to the first two and makes the third NaN.
    ExposureProfiles exposure_profiles() const;
    std::vector<double> epe() const { return exposure_profiles().epe; }
    std::vector<double> ene() const { return exposure_profiles().ene; }
    std::vector<double> ee() const { return exposure_profiles().ee; }
};

struct XvaValue {
    std::string netting_set;
    std::string measure;
    double value = 0.0;
};

struct ExposureResult {
    std::vector<NpvCube> cubes;
    std::vector<XvaValue> values;
    // One entry per distinct label, in the order labels first appear (block by block).
    std::vector<std::pair<std::string, double>> sensitivities;
};

using FactoryMap = std::map<std::string, std::vector<std::unique_ptr<aggregator::XvaAggregatorFactory>>>;

// Folds the block results in block order: totals and sensitivities summed, cubes' paths appended in order (moved,
// not copied).
ExposureResult reduce_chunk_results(std::vector<ChunkResult> chunks, const std::vector<std::string>& names,
                                    const FactoryMap& factories, const std::vector<Date>& dates);

// Paths are valued in blocks of consecutive paths fixed by the path count alone, whatever the number of
// workers, so that every worker count sums the same blocks in the same order: results are identical across
// worker counts. Blocks of twice kPathsPerBlock paths while at least twice kTailPaths stay behind them, of
// kPathsPerBlock while kTailPaths do, then blocks that shrink as the end nears (16 paths while more than 128
// remain, 8 while more than 64, then kPathsPerTailBlock), so that workers finishing their last large block at
// different times still end together. Each block costs a sweep of the model's set-up, hence few small ones.
inline constexpr std::size_t kPathsPerBlock = 32;
inline constexpr std::size_t kPathsPerTailBlock = 4;
inline constexpr std::size_t kTailPaths = 256;

// Half-open ranges of consecutive paths as above, the last one shorter when the count is not a multiple.
std::vector<std::pair<std::size_t, std::size_t>> path_blocks(std::size_t n_paths);

// Values every live claim on every path, applies variation margin, feeds the aggregators and sweeps the tape
// once per path. Each worker of the calling context's task arena (at most one per block; the pool's limit is
// raised for the run so that each has a thread of its own) builds one market model and takes blocks from a
// shared counter until none is left; a block's totals, cube rows and sensitivities (its sweeps propagated to
// the model's inputs) are kept by block index and reduced in block order. The calling thread only waits, so
// its own tape is never touched; of several failures the one of the earliest block is returned.
Result<ExposureResult> evaluate_with_margin(const std::vector<Date>& dates,
                                            const std::map<std::string, std::vector<ContingentClaim>>& netting_sets,
                                            const FactoryMap& factories,
                                            const std::map<std::string, VariationMarginSimulation>& margin,
                                            const XvaModelSetup& setup);

}  // namespace marivel::xva::visitors::exposureevaluator

#include "xva/engine.hpp"

namespace marivel::xva::engine {

Status check_path_count(const XvaEngineConfig& config) {
    if (config.n_paths == 0) return MVError::invalid_value("n_paths must be positive");
    return {};
}

}  // namespace marivel::xva::engine

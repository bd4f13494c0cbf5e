#pragma once
// A constructed volatility cube as the stores hold it: differentiable, labelled, shared.
#include <utility>

#include "ad/dual.hpp"
#include "core/elements/sharedcell.hpp"
#include "core/pillars.hpp"
#include "indices/marketindex.hpp"
#include "volatility/volatilitycube.hpp"

namespace marivel::core::elements::volatilitycubelement {

class ADVolatilityCubeElement;
using CubeHandle = sharedcell::SharedCell<ADVolatilityCubeElement>;

class ADVolatilityCubeElement : public volatility::volatilitycube::VolatilityCube,
                                public pillars::Pillars<ad::dual::Dual> {
public:
    // A copy detached from every tape (values only), in a new handle of its own.
    virtual Result<CubeHandle> clone_cube() const = 0;
};

// The index and a handle on the cube; a copy is another handle on the same cube.
class VolatilityCubeElement {
public:
    VolatilityCubeElement(indices::marketindex::MarketIndex market_index, CubeHandle cube)
        : market_index(std::move(market_index)), handle_(std::move(cube)) {}

    indices::marketindex::MarketIndex market_index;

    sharedcell::Ref<ADVolatilityCubeElement> cube() const { return handle_.borrow(); }
    sharedcell::RefMut<ADVolatilityCubeElement> cube_mut() const { return handle_.borrow_mut(); }
    const CubeHandle& handle() const { return handle_; }

private:
    CubeHandle handle_;
};

}  // namespace marivel::core::elements::volatilitycubelement

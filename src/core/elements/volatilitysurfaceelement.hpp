#pragma once
// A constructed volatility surface as the stores hold it: differentiable, labelled, shared.
#include <utility>

#include "ad/dual.hpp"
#include "core/elements/sharedcell.hpp"
#include "core/pillars.hpp"
#include "indices/marketindex.hpp"
#include "volatility/volatilitysurface.hpp"

namespace marivel::core::elements::volatilitysurfaceelement {

class ADVolatilitySurfaceElement;
using SurfaceHandle = sharedcell::SharedCell<ADVolatilitySurfaceElement>;

class ADVolatilitySurfaceElement : public volatility::volatilitysurface::VolatilitySurface,
                                   public pillars::Pillars<ad::dual::Dual> {
public:
    // A copy detached from every tape (values only), in a new handle of its own.
    virtual Result<SurfaceHandle> clone_surface() const = 0;
};

// The index and a handle on the surface; a copy is another handle on the same surface.
class VolatilitySurfaceElement {
public:
    VolatilitySurfaceElement(indices::marketindex::MarketIndex market_index, SurfaceHandle surface)
        : market_index(std::move(market_index)), handle_(std::move(surface)) {}

    indices::marketindex::MarketIndex market_index;

    sharedcell::Ref<ADVolatilitySurfaceElement> surface() const { return handle_.borrow(); }
    sharedcell::RefMut<ADVolatilitySurfaceElement> surface_mut() const { return handle_.borrow_mut(); }
    const SurfaceHandle& handle() const { return handle_; }

private:
    SurfaceHandle handle_;
};

}  // namespace marivel::core::elements::volatilitysurfaceelement

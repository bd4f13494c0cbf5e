#pragma once
// The builder interface of instruments: a maker checks its inputs and builds, or says why it cannot.
#include "utils/errors.hpp"

namespace marivel::core::makeinstrument {

template <class Instrument>
class MakeInstrument {
public:
    virtual ~MakeInstrument() = default;
    // Builds from explicit inputs and leaves the maker as it was; a maker still holding date tenors
    // fails with its own unresolved-dates message.
    virtual Result<Instrument> build() const = 0;

protected:
    MakeInstrument() = default;
    MakeInstrument(const MakeInstrument&) = default;
    MakeInstrument& operator=(const MakeInstrument&) = default;
};

}  // namespace marivel::core::makeinstrument

#include "rates/bootstrapping/creditcurveconfiguration.hpp"

#include "utils/serialization/codec.hpp"

// The dict-form codec, compiled once for every user.
MV_SERIAL_INSTANTIATE(marivel::rates::bootstrapping::creditcurveconfiguration::CreditCurveConfiguration);

#pragma once
// One quality row per calibration instrument of a Hull-White calibration.
#include <string>
#include <vector>

#include "time/period.hpp"

namespace marivel::models::hullwhite::hullwhitecalibrationquality {

struct HullWhiteCalibrationRecord {
    std::string identifier;        // the instrument's quote identifier
    time::period::Period expiry;   // the quote's option expiry; a zero-day period when it has none
    double t = 0.0;                // option expiry time (caplet accrual start, swaption expiry)
    double big_t = 0.0;            // end time (caplet accrual end, swap end)
    double market_vol = 0.0;       // volatility read from the surface or cube
    double market_price = 0.0;     // market price from that volatility
    double model_price = 0.0;      // model price at the calibrated sigma
    double sigma = 0.0;            // calibrated sigma
    double forward_rate = 0.0;
    double strike = 0.0;           // resolved absolute strike

    friend bool operator==(const HullWhiteCalibrationRecord&, const HullWhiteCalibrationRecord&) = default;
};

using HullWhiteCalibrationQuality = std::vector<HullWhiteCalibrationRecord>;

}  // namespace marivel::models::hullwhite::hullwhitecalibrationquality

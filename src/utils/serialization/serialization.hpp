#pragma once
// The record serialisation facility: declarations (codec.hpp), the reader interface (input.hpp), errors and
// paths (error.hpp) and the JSON road (json.hpp). The Python road lives in the binding layer.
#include "utils/serialization/codec.hpp"
#include "utils/serialization/error.hpp"
#include "utils/serialization/input.hpp"
#include "utils/serialization/json.hpp"

#pragma once
// The catalogue's spelling of an index name given in another ASCII case.
#include <string>
#include <string_view>

namespace marivel::indices::marketindex {

// "index names are exact: write `ESTR` (...)" for "Estr"; empty for the exact name and for a name no plain index
// of the catalogue has in any case.
std::string exact_spelling_hint(std::string_view name);

}  // namespace marivel::indices::marketindex

#pragma once
// A rewrite applied to every claim before the requests are laid out.
namespace marivel::xva::contigentclaim {
struct ContingentClaim;
}

namespace marivel::xva::visitors::claimpreprocessor {

class ClaimPreprocessor {
public:
    virtual ~ClaimPreprocessor() = default;
    virtual void process(contigentclaim::ContingentClaim& claim) const = 0;
};

}  // namespace marivel::xva::visitors::claimpreprocessor

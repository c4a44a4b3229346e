// The kinds file shipped beside the stand-in (kinds.yaml), built into the
// executable so that it runs without --kinds from any directory.
#pragma once

#include <string_view>

namespace orvane::standins::kubeapiserver {

std::string_view DefaultKindsText();

}  // namespace orvane::standins::kubeapiserver

// Answers of calls that met a failing dependency (the database, the
// identity server). The layers that talk to those note on the call's
// context what they met (pkg/base/dependency_notes.h); a failed call is
// then answered:
//  - Unavailable (HTTP 503) with the dependency's text of ours ("the
//    database is not reachable") when one could not be reached, whatever
//    the layers between made of the failure (a look-up that failed is not
//    "not found");
//  - Internal (HTTP 500) with kStoreFailureText when its message would
//    carry a text the dependency's client produced (a driver's message,
//    which names tables, values and servers).
// The original error goes to the log in both cases. Successful calls and
// other failures pass unchanged.
#pragma once

#include <string_view>

#include "pkg/rpc/method_table.h"

namespace orvane::apiserver {

inline constexpr std::string_view kStoreFailureText = "the database could not complete the request";

rpc::UnaryInterceptor DependencyFailures();

}  // namespace orvane::apiserver

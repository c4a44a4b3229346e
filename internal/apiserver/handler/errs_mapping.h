// The request-validation errors that the error translation renders in the
// caller's language instead of their own text: the API frame hands this
// table to every translation of a handler's error.
#pragma once

#include "internal/infra/errs/i18n_error.h"

namespace orvane::apiserver::handler {

// Built on first use and only read afterwards. Its rows:
//   the single violation of the current user's password update
//     -> PasswordFormatErr with the values Field and Reason;
//   every violation of the current user's e-mail update, collected
//     -> EmailFormatErr.
const errs::ErrsMapping& ErrsMappingTable();

// The HTTP status the caller of a failed call gets, from the error's gRPC
// code: a translatable error (or one the table converts) counts with its own
// code, which its translation keeps; an error without a code gives 500.
int HTTPStatusOfError(const Error& err);

}  // namespace orvane::apiserver::handler

/*
 * Carries a BodyStream pointer in a Context, keyed by a type private to the file; the pointer is
 * not owned, and a context without one yields null.
 */
#include "pkg/gateway/body_stream.h"

namespace orvane::gateway {
namespace {

struct BodyStreamValue {
  BodyStream* stream = nullptr;
};

}  // namespace

BodyStream* BodyStreamOf(const Context& ctx) {
  const BodyStreamValue* v = ctx.Value<BodyStreamValue>();
  return v != nullptr ? v->stream : nullptr;
}

Context WithBodyStream(const Context& ctx, BodyStream* stream) { return ctx.WithValue(BodyStreamValue{stream}); }

}  // namespace orvane::gateway

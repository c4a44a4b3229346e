/*
 * Attaches a call to a Context so that code holding only the Context can reach it again.
 * WithServerCall stores the call and its incoming metadata, and the free functions look them up by
 * type. One mutex guards both header and trailer.
 */
#include "pkg/rpc/call.h"

namespace orvane::rpc {

void ServerCall::AddHeader(std::string_view key, std::string value) {
  std::lock_guard lock(mu_);
  header_.Append(key, std::move(value));
}

void ServerCall::AddTrailer(std::string_view key, std::string value) {
  std::lock_guard lock(mu_);
  trailer_.Append(key, std::move(value));
}

Metadata ServerCall::header() const {
  std::lock_guard lock(mu_);
  // The copy is made before the lock is released, so no append can run during it.
  return header_;
}

Metadata ServerCall::trailer() const {
  std::lock_guard lock(mu_);
  return trailer_;
}

Context WithServerCall(const Context& parent, std::shared_ptr<ServerCall> call, Metadata incoming) {
  return parent.WithValue(IncomingMetadata{std::move(incoming)}).WithValue(ServerCallValue{std::move(call)});
}

ServerCall* CallOf(const Context& ctx) {
  const auto* v = ctx.Value<ServerCallValue>();
  // The caller gets a borrowed pointer, with no share in the call's ownership.
  return v ? v->call.get() : nullptr;
}

const Metadata& IncomingMetadataOf(const Context& ctx) {
  // Static, since a returned reference to a local would dangle.
  static const Metadata kEmpty;
  const auto* v = ctx.Value<IncomingMetadata>();
  return v ? v->md : kEmpty;
}

bool SetHeader(const Context& ctx, std::string_view key, std::string value) {
  ServerCall* call = CallOf(ctx);
  if (call == nullptr) return false;
  call->AddHeader(key, std::move(value));
  return true;
}

bool SetTrailer(const Context& ctx, std::string_view key, std::string value) {
  ServerCall* call = CallOf(ctx);
  // Without a call the trailer is dropped.
  if (call == nullptr) return false;
  call->AddTrailer(key, std::move(value));
  return true;
}

}  // namespace orvane::rpc

// The audit event as it travels from the process that performed an
// operation to the audit server: record Audit, in the shape of a Kubernetes
// audit event, written as one JSON object per line. Also the client's
// configuration record and the two interfaces of the client library.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::auditsdk::v1alpha1::types {

// A point in time with the zone offset it is shown in, to the nanosecond.
// The default value is the zero time, midnight UTC of 1 January of year 1.
// Its JSON form is RFC 3339 with the offset ("Z" for UTC) and up to nine
// digits of fraction, trailing zeros dropped.
class Timestamp {
 public:
  Timestamp() = default;
  // Now, in the process's local time zone.
  static Timestamp Now();
  // `unix_nanos` since the Unix epoch, shown at `offset_seconds` east of UTC.
  static Timestamp FromUnixNano(int64_t unix_nanos, int offset_seconds = 0);
  static Timestamp FromTimePoint(std::chrono::system_clock::time_point t, int offset_seconds = 0);
  // Parses the RFC 3339 form.
  static Result<Timestamp> Parse(std::string_view text);

  bool IsZero() const { return sec_ == kZeroSeconds && nsec_ == 0; }
  int64_t UnixSeconds() const { return sec_; }
  int32_t Nanos() const { return nsec_; }
  int OffsetSeconds() const { return offset_; }
  int64_t UnixMilli() const;
  // The same instant shown in UTC.
  Timestamp UTC() const {
    Timestamp t = *this;
    t.offset_ = 0;
    return t;
  }
  // The same instant as a system-clock time point; meaningful only within the
  // range of that clock (about the years 1678 to 2262).
  std::chrono::system_clock::time_point ToTimePoint() const;

  // The RFC 3339 text; an error for a year outside 0 to 9999.
  Result<std::string> Format() const;

  // Same instant and same offset.
  bool operator==(const Timestamp&) const = default;

 private:
  static constexpr int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec_ = kZeroSeconds;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// A list or map is either never set (JSON null) or set, possibly empty.
using StringList = std::optional<std::vector<std::string>>;

struct User {
  std::string Username;
  StringList Groups;
  bool operator==(const User&) const = default;
};

struct ImpersonatedUser {
  std::string Username;
  StringList Groups;
  bool operator==(const ImpersonatedUser&) const = default;
};

struct ObjectRef {
  std::string Name;
  std::string Resource;
  std::string Namespace;
  std::string ApiGroup;
  std::string ApiVersion;
  bool operator==(const ObjectRef&) const = default;
};

struct ResponseStatus {
  // A set of texts, written as an object whose values are empty objects.
  std::optional<std::set<std::string>> Metadata;
  std::string Status;
  std::string Reason;
  int64_t Code = 0;  // the HTTP status of the call's response
  bool operator==(const ResponseStatus&) const = default;
};

struct Annotations {
  std::string AuthorizationK8SIoDecision;  // "authorization.k8s.io/decision"
  std::string AuthorizationK8SIoReason;    // "authorization.k8s.io/reason"
  bool operator==(const Annotations&) const = default;
};

struct Audit {
  std::string Kind;
  std::string ApiVersion;
  std::string Level;
  // Made once where the event is made (NewAuditID) and sent unchanged with
  // every attempt: the audit server stores one record per id, so a batch
  // sent again after a lost answer is not stored twice.
  std::string AuditID;
  std::string Stage;
  std::string RequestURI;
  std::string Verb;
  types::User User;
  types::ImpersonatedUser ImpersonatedUser;
  StringList SourceIPs;
  std::string UserAgent;
  types::ObjectRef ObjectRef;
  types::ResponseStatus ResponseStatus;
  Timestamp RequestReceivedTimestamp;
  Timestamp StageTimestamp;
  types::Annotations Annotations;
  std::string ClusterName;
  std::optional<std::map<std::string, std::string>> ExtraExplain;
  bool operator==(const Audit&) const = default;
};

// A fresh event id: a UUID of version 7 (the time in milliseconds, then
// random bits), 36 lower-case characters.
std::string NewAuditID();

// The JSON form of an event: every member in declaration order, also when
// empty; "<", ">" and "&" written as \u003c, \u003e, \u0026; invalid UTF-8
// replaced by U+FFFD. Fails only for a time outside the years 0 to 9999.
Result<std::string> MarshalAudit(const Audit& audit);
// The same form appended to `out` (a sender writes a whole batch into one
// body this way); on failure `out` is left as it was.
Result<void> AppendAuditJson(std::string& out, const Audit& audit);

// Reads the JSON form: members in any order and any letter case, unknown
// members ignored, missing or null members left empty. A value of the wrong
// JSON type, a bad time or text that is not one JSON value is an error.
Result<Audit> UnmarshalAudit(std::string_view json);

// The code of the product module that records events ("orvane").
using QProduct = std::string;

struct BatchConfig {
  std::string Host;  // gRPC target of the audit server: host, ":", port
  types::QProduct QProduct;
  int BufferSize = 0;
  int MaxBatchSize = 0;
  std::chrono::nanoseconds MaxBatchWait{0};
  // Most bytes of one batch's body; a batch is split to stay below it. It
  // must stay below the audit server's message limit. 0: the sender's own.
  size_t MaxBatchBytes = 0;
};

// How a send of a batch ended: taken, failed for now (sent again later), or
// refused for good (the server will never take this batch: it is dropped).
enum class Delivery { kSent, kRetry, kRefused };

// How a send of a list of events ended, from the front: the first `settled`
// events were taken by the audit server or refused by it for good (`refused`
// of them, dropped); the rest, when any, failed for now and are to be sent
// again.
struct DeliveryReport {
  size_t settled = 0;
  size_t refused = 0;
};

// What a client has done with the events it was given, since it was built.
struct DeliveryCounters {
  uint64_t sent = 0;             // events the audit server took
  uint64_t dropped_full = 0;     // refused by a full queue
  uint64_t dropped_refused = 0;  // refused by the server for good (unreadable, or too large alone)
  uint64_t dropped_closed = 0;   // given after CloseAudit
  uint64_t left_unsent = 0;      // still queued when CloseAudit's grace period ran out
};

// The audit client as its holders see it.
class AuditInterface {
 public:
  virtual ~AuditInterface() = default;
  // Flushes what is queued and shuts the client down; later WriteAudit
  // calls drop their events. Calling it again does nothing.
  virtual void CloseAudit() = 0;
  // Completes `event` from the request in ctx and queues it without waiting.
  // Never fails as far as the caller can see: drops and delivery failures go
  // to the client's error handler.
  virtual void WriteAudit(const Context& ctx, Audit event) = 0;
  // What became of the events so far (zeros where a holder keeps no count).
  virtual DeliveryCounters Counters() const { return {}; }
};

// A stage of the client: the buffer (queue and batching task) or the sender.
class Backend {
 public:
  virtual ~Backend() = default;
  // "buffer" or "grpc".
  virtual std::string Name() const = 0;
  // True when the events were taken (buffer) or sent (sender).
  virtual bool ProcessEvents(std::vector<Audit> events) = 0;
  // The send with its outcome told apart; by default from ProcessEvents.
  virtual Delivery Deliver(std::vector<Audit> events) {
    return ProcessEvents(std::move(events)) ? Delivery::kSent : Delivery::kRetry;
  }
  // The send told event by event, with no attempt begun after `deadline`;
  // by default the whole list through Deliver.
  virtual DeliveryReport DeliverEvents(const std::vector<Audit>& events,
                                       std::chrono::steady_clock::time_point deadline) {
    (void)deadline;
    const size_t n = events.size();
    switch (Deliver(events)) {
      case Delivery::kSent: return {n, 0};
      case Delivery::kRefused: return {n, n};
      case Delivery::kRetry: break;
    }
    return {0, 0};
  }
  virtual Result<void> Run(std::stop_token stop) = 0;
  virtual void Shutdown() = 0;
  // The client is shutting down: a send that is pausing before its next
  // attempt gives up now (the shutdown delivers its events once more);
  // sends started later keep their attempts.
  virtual void StopRetrying() {}
};

}  // namespace orvane::auditsdk::v1alpha1::types

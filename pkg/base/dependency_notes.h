// What a call learned about the servers it depends on, noted on its context
// by the layers that talk to them, for the layer that answers the call.
//
// Layers in between often turn a failure into an answer of their own (a
// failed look-up read as "not found", a driver's text wrapped into a
// validation error). The notes let the answering layer tell the truth
// whatever those layers made of it:
//  - a dependency that was away: the call answers that it is unavailable,
//    in the dependency's own words given here ("the database is not
//    reachable"), never with its address;
//  - the raw texts a dependency's client gave (driver messages, which name
//    tables, values and servers): an answer holding one of them is replaced
//    by a text of ours, the raw one going to the log.
//
//   auto notes = std::make_shared<DependencyNotes>();
//   auto r = next(WithDependencyNotes(ctx, notes), req);
//   if (!r && notes->Unavailable()) ...
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"

namespace orvane {

class DependencyNotes {
 public:
  // A dependency the call could not reach; `text` says which, in words fit
  // for the caller. The first one noted is kept.
  void NoteUnavailable(std::string_view text);
  // The first dependency noted as unreachable, if any.
  std::optional<std::string> Unavailable() const;

  // A text a dependency's client produced, which must not reach the caller.
  // Texts shorter than kMinRawText are not kept (too short to recognise),
  // nor more than kMaxRawTexts of them.
  void NoteRawText(std::string_view text);
  // Whether `answer` holds one of the noted raw texts.
  bool HoldsRawText(std::string_view answer) const;

  static constexpr size_t kMinRawText = 8;
  static constexpr size_t kMaxRawTexts = 16;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> unavailable_;
  std::vector<std::string> raw_;
};

// A child of ctx carrying `notes`; the layers below note into it.
Context WithDependencyNotes(const Context& ctx, std::shared_ptr<DependencyNotes> notes);
// The notes of ctx; null when nobody asked for them (background work).
DependencyNotes* DependencyNotesOf(const Context& ctx);

// Shorthands that do nothing on a context without notes.
void NoteUnavailable(const Context& ctx, std::string_view text);
void NoteRawText(const Context& ctx, std::string_view text);

}  // namespace orvane

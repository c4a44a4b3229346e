/*
 * Keeps what a call noted in one mutex-guarded object that the context carries by shared pointer.
 * Contexts derived from that one reach the same object, so a note made deep in the call is seen by
 * the layer that attached it.
 */
#include "pkg/base/dependency_notes.h"

#include <algorithm>

namespace orvane {
namespace {

struct NotesKey {
  std::shared_ptr<DependencyNotes> notes;
};

}  // namespace

void DependencyNotes::NoteUnavailable(std::string_view text) {
  std::lock_guard lock(mu_);
  if (!unavailable_) unavailable_.emplace(text);
}

std::optional<std::string> DependencyNotes::Unavailable() const {
  std::lock_guard lock(mu_);
  return unavailable_;
}

void DependencyNotes::NoteRawText(std::string_view text) {
  // Besides being hard to recognise, a short text would match too much: an empty one is found in
  // every answer. Seven characters are dropped, eight are kept.
  if (text.size() < kMinRawText) return;
  std::lock_guard lock(mu_);
  if (raw_.size() >= kMaxRawTexts) return;
  if (std::find(raw_.begin(), raw_.end(), text) != raw_.end()) return;
  raw_.emplace_back(text);
}

bool DependencyNotes::HoldsRawText(std::string_view answer) const {
  std::lock_guard lock(mu_);
  return std::any_of(raw_.begin(), raw_.end(),
                     [&](const std::string& raw) { return answer.find(raw) != std::string_view::npos; });
}

Context WithDependencyNotes(const Context& ctx, std::shared_ptr<DependencyNotes> notes) {
  return ctx.WithValue(NotesKey{std::move(notes)});
}

DependencyNotes* DependencyNotesOf(const Context& ctx) {
  const NotesKey* key = ctx.Value<NotesKey>();
  // The pointer is borrowed: it stays valid only while a context or another owner holds the notes.
  return key == nullptr ? nullptr : key->notes.get();
}

void NoteUnavailable(const Context& ctx, std::string_view text) {
  if (DependencyNotes* notes = DependencyNotesOf(ctx)) notes->NoteUnavailable(text);
}

void NoteRawText(const Context& ctx, std::string_view text) {
  if (DependencyNotes* notes = DependencyNotesOf(ctx)) notes->NoteRawText(text);
}

}  // namespace orvane

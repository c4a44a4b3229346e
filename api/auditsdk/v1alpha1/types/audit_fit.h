// Fitting an audit event to what the audit server stores: every text is cut
// to the width of the column it lands in (or, for texts kept only in the
// record's detail, to a width of their own), every list to a number of
// entries, and the whole event so that its JSON line, line feed included,
// fits the audit server's line limit. A record can then never be refused
// for its size, whoever filled its fields.
//
// A cut is marked: a cut text ends with kCutMark (within its width), a cut
// list or set ends with an entry kCutMark, a cut map gets the key kCutMark
// saying how many entries went. Texts are cut between characters, never
// inside a UTF-8 sequence; a byte that is no part of a valid sequence counts
// as one character (it is written as U+FFFD).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "api/auditsdk/v1alpha1/types/types.h"

namespace orvane::auditsdk::v1alpha1::types {

// Widths of the audit tables' text columns, in characters.
inline constexpr size_t kShortColumnChars = 255;  // audit_name, resource_type, user, cluster_name, ip
inline constexpr size_t kLongColumnChars = 1024;  // resource_name, client
// Texts kept only in the detail: the request URI as a long text, the others
// (kind, level, stage, the object's namespace and group, ...) as short ones.
inline constexpr size_t kDetailShortChars = kShortColumnChars;
inline constexpr size_t kDetailLongChars = kLongColumnChars;
// Most entries kept of a list, set or map of the event.
inline constexpr size_t kMaxListEntries = 64;
// The audit server's limit of one line, its line feed included.
inline constexpr size_t kMaxEventLineBytes = 65536;

inline constexpr std::string_view kCutMark = "\xE2\x80\xA6";  // U+2026 HORIZONTAL ELLIPSIS

// Cuts `text` to at most `max_chars` characters, the last of them kCutMark.
// True when it was cut. `max_chars` of 0 leaves the text as it is.
bool CutText(std::string& text, size_t max_chars);

// Fits every field of `event` as above. True when anything was cut.
bool FitAudit(Audit& event);

}  // namespace orvane::auditsdk::v1alpha1::types

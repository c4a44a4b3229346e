/*
 * Decides whether a set of role ids grants a permission, using a snapshot that buildRoles fills
 * from the role and member objects. Role names become ids in a shared table. Exact permission
 * texts map to the roles holding them, patterns are filed under their literal start, and member
 * keys map to role ids. A check turns the caller into keys, rolesOf turns those into role ids, and
 * grants looks up the request's text and each of its starts ending at a ".". A request that is
 * itself a pattern skips these indexes and is compared with each text the roles hold.
 */
#include "internal/authz/authz_role_index.h"

#include <re2/re2.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

#include "internal/domain/authz_cache.h"

namespace orvane::repository::authz {

// --- role names

uint32_t roleNameTable::intern(std::string_view name) {
  // One lock covers both the search and the append, so two threads interning the same new name get
  // the same id. An id is the name's position in names_, so names must stay where they are.
  std::lock_guard lock(mu_);
  if (auto it = ids_.find(name); it != ids_.end()) return it->second;
  const auto id = static_cast<uint32_t>(names_.size());
  names_.emplace_back(name);
  ids_.emplace(std::string(name), id);
  return id;
}

std::string roleNameTable::name(uint32_t id) const {
  std::lock_guard lock(mu_);
  return id < names_.size() ? names_[id] : std::string();
}

std::vector<std::string> roleNameTable::names() const {
  // Hands out a copy, so the caller can index it by id without the lock while other threads go on
  // interning.
  std::lock_guard lock(mu_);
  return names_;
}

size_t roleNameTable::size() const {
  std::lock_guard lock(mu_);
  return names_.size();
}

uint32_t roleNameBatch::id(std::string_view name) {
  // The local index numbers distinct names 0, 1, 2 and so on. A result equal to ids_.size()
  // therefore means the name is new to this batch, and the shared table's lock is taken once per
  // distinct name.
  const uint32_t local = local_.insert(hashedKey{name, hashText(name)});
  if (local == ids_.size()) ids_.push_back(table_.intern(name));
  return ids_[local];
}

// --- callers

callerKeys::callerKeys(std::string_view userId) {
  // The size is an upper bound worked out before writing, since writeMemberKey gets a bare
  // pointer.
  const size_t bytes = memberKeyBound(userId, domain::memberTypeUser);
  char* text = inlineText_;
  if (bytes > kInlineText) {
    heapUser_.resize(bytes);
    text = heapUser_.data();
  } else {
    // Reserves the inline space the user key may use; addGroups starts writing behind it. A user
    // key on the heap takes none of it.
    userBytes_ = bytes;
  }
  keys_ = inlineKeys_.data();
  inlineKeys_.data()[0] = writeMemberKey(text, userId, domain::memberTypeUser);
  count_ = 1;
}

// The user key must come first: addGroups keeps slot 0 and fills the slots from 1.
callerKeys::callerKeys(std::string_view userId, const std::vector<std::string>& groupIds) : callerKeys(userId) {
  addGroups(groupIds);
}

void callerKeys::addGroups(const std::vector<std::string>& groups) {
  // Adds up the bounds first, so all the group keys go into one buffer that does not move while
  // keys already point into it. A second call replaces the groups of the first, because writing
  // starts over at the same place.
  size_t bytes = 0;
  for (const auto& g : groups) bytes += memberKeyBound(g, domain::memberTypeGroup);
  char* text = inlineText_ + userBytes_;
  if (bytes > kInlineText - userBytes_) {
    heapText_.resize(bytes);
    text = heapText_.data();
  }
  hashedKey* keys = inlineKeys_.data();
  if (1 + groups.size() > kInlineKeys) {
    heapKeys_.resize(1 + groups.size());
    // The keys must be contiguous, so the user key moves along to the heap array. Its text stays
    // in the inline buffer or heapUser_, neither of which is touched here.
    heapKeys_[0] = keys[0];
    keys = heapKeys_.data();
  }
  keys_ = keys;
  count_ = 1 + groups.size();
  ++keys;
  for (const auto& g : groups) {
    *keys = writeMemberKey(text, g, domain::memberTypeGroup);
    text += keys->text.size();
    ++keys;
  }
}

// --- permissions

namespace {

bool isPrintable(std::string_view s) {
  // A byte of 0x80 or above fails whether char is signed or not: it is either negative or greater
  // than 0x7e. An empty text passes.
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// The characters that the pattern of a permission passes to the regular
// expression as they are and that mean more than themselves there.
bool hasRegexSyntax(std::string_view s) { return s.find_first_of("\\^$|?+()[]{}") != std::string_view::npos; }

// Whether text, once the literal start and end are taken off, is one or more
// characters other than "." for each "*" with the literal parts between the
// stars in order: what the compiled pattern matches.
bool matchStars(std::string_view text, std::string_view pattern) {
  // Pattern pieces between the stars; the first and last were checked by the caller.
  std::vector<std::string_view> literals;
  // The caller passes the pattern from its first "*" to its last, so "*b*" splits into "", "b" and
  // "". The pieces at both ends are empty.
  size_t from = 0;
  for (size_t star = pattern.find('*'); star != std::string_view::npos; star = pattern.find('*', from)) {
    literals.push_back(pattern.substr(from, star - from));
    from = star + 1;
  }
  literals.push_back(pattern.substr(from));
  const size_t n = text.size();
  // reach[j]: the pieces so far can end at text position j.
  std::vector<char> reach(n + 1, 0), next(n + 1, 0);
  // Each round moves the reachable positions over one star, then over the literal behind it. For
  // "*b*" on "abb" the star reaches 1, 2 and 3, "b" leaves 2 and 3, and the last star reaches 3,
  // so it matches. On "ab" the "b" ends at 2 and nothing is left for the last star, so it does
  // not.
  reach[0] = 1;
  for (size_t piece = 1; piece < literals.size(); ++piece) {
    // One or more characters other than ".".
    std::fill(next.begin(), next.end(), 0);
    bool open = false;
    for (size_t j = 1; j <= n; ++j) {
      // Starting from reach[j - 1] makes the star take at least one character. Once begun, the run
      // stays open until a "." closes it.
      open = text[j - 1] != '.' && (open || reach[j - 1]);
      next[j] = open;
    }
    reach.swap(next);
    if (piece + 1 == literals.size()) break;  // the last literal is the suffix, already checked
    const std::string_view lit = literals[piece];
    std::fill(next.begin(), next.end(), 0);
    // Starting at lit.size() keeps the subtraction from wrapping, and a literal longer than the
    // text leaves no position reachable. An empty literal, as in "**", keeps the positions as they
    // are.
    for (size_t j = lit.size(); j <= n; ++j) next[j] = reach[j - lit.size()] && text.substr(j - lit.size(), lit.size()) == lit;
    reach.swap(next);
  }
  return reach[n];
}

}  // namespace

// The pre-filter words are compared as loaded from memory: byte i of a text
// is bits 8i..8i+7.
static_assert(std::endian::native == std::endian::little);

// The last 8 bytes of s (fewer, at the high end, when s is shorter) as one word.
uint64_t tailWord(std::string_view s) {
  uint64_t w = 0;
  if (s.size() >= 8) {
    std::memcpy(&w, s.data() + s.size() - 8, 8);
    return w;
  }
  const size_t n = s.size();
  // "abc" lands in bytes 5 to 7 with zeros below, so the last character is at the top of the word
  // whatever the length. The suffix comparison in mayMatch needs that.
  std::memcpy(reinterpret_cast<char*>(&w) + (8 - n), s.data() + s.size() - n, n);
  return w;
}

uint64_t headWord(std::string_view s) {
  uint64_t w = 0;
  if (s.size() >= 8) {
    std::memcpy(&w, s.data(), 8);
    return w;
  }
  // A short text fills the low bytes and leaves zeros above, the opposite end from tailWord.
  std::memcpy(&w, s.data(), s.size());
  return w;
}

namespace {

constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL, kHigh = 0x8080808080808080ULL, kOnes = 0x0101010101010101ULL;

// The high bit of each byte of w that is zero, and of no other byte.
inline uint64_t zeroBytes(uint64_t w) { return ~(((w & kLow7) + kLow7) | w | kLow7); }
// The high bit of each byte of w that is not printable ASCII (below 0x20,
// 0x7f, or above): no byte's sum carries into the next.
inline uint64_t unprintableBytes(uint64_t w) {
  const uint64_t low = w & kLow7;
  // 0x20 + 0x60 is 0x80, so the high bit shows a byte of at least a space. The largest sum, 0x7f +
  // 0x60, is 0xdf and still fits the byte.
  const uint64_t atLeastSpace = (low + 0x6060606060606060ULL) & kHigh;
  // Among the low seven bits, 0x7f alone reaches 0x80 when 1 is added. Bytes that had their high
  // bit set are caught by w & kHigh.
  const uint64_t isDelete = (low + kOnes) & kHigh;
  return (w & kHigh) | (~atLeastSpace & kHigh) | isDelete;
}

}  // namespace

void requestedPermission::addStart(std::string_view start, uint64_t h) {
  // When the inline array is full, its starts are copied to the heap once, so that the list stays
  // contiguous and in order.
  if (startCount_ == kInlineStarts) {
    heapStarts_.assign(inlineStarts_.data(), inlineStarts_.data() + kInlineStarts);
  }
  if (startCount_ >= kInlineStarts) {
    heapStarts_.push_back(hashedKey{start, h});
    // Set again after each push, since a growing vector may move its elements.
    starts_ = heapStarts_.data();
  } else {
    inlineStarts_.data()[startCount_] = hashedKey{start, h};
  }
  ++startCount_;
}

// One pass over the text, a word at a time: the hash, the hash of each start
// ending at a "." (the hash state after the whole words before it, finished
// with its last bytes), whether every byte is printable, whether a "*" is in
// it.
requestedPermission::requestedPermission(const types::Permission& p) : permission(p), text(p.String()) {
  starts_ = inlineStarts_.data();
  // The empty start is in the list for each request: patterns without a "." in their literal
  // start, and those matched by their expression, are filed under it. The hashes given here must
  // equal hashText of the same text, which is what buildRoles files starts under.
  addStart(std::string_view(text.data(), 0), hashFinish(kHashSeed, nullptr, 0, 0));
  const char* const data = text.data();
  const size_t n = text.size();
  constexpr uint64_t kDots = 0x2e2e2e2e2e2e2e2eULL, kStars = 0x2a2a2a2a2a2a2a2aULL;
  uint64_t h = kHashSeed, unprintable = 0, stars = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, data + i, 8);
    if (i == 0) head = w;
    unprintable |= unprintableBytes(w);
    stars |= zeroBytes(w ^ kStars);
    const uint64_t next = hashWord(h, w);
    // Each "." sets one high bit, and dots &= dots - 1 clears the lowest, so starts are added from
    // shortest to longest.
    for (uint64_t dots = zeroBytes(w ^ kDots); dots != 0; dots &= dots - 1) {
      // In "ab.cd.ef" the first "." is byte 2 and sets bit 23, and 23 / 8 + 1 gives 3 bytes, the
      // start "ab.". The second sets bit 47 and gives 6 bytes, "ab.cd.".
      const size_t inWord = static_cast<size_t>(std::countr_zero(dots)) / 8 + 1;
      const size_t length = i + inWord;
      // A "." in the last byte uses the state after the whole word, because the mask would
      // otherwise need a shift by 64, which is undefined.
      addStart(std::string_view(data, length),
               inWord == 8 ? hashFinishWord(next, 0, 0, length)
                           : hashFinishWord(h, w & ((uint64_t{1} << (8 * inWord)) - 1), inWord, length));
    }
    // Advanced after the dots are handled, because starts ending inside this word are hashed from
    // the state before it.
    h = next;
  }
  const size_t rest = n - i;
  if (rest > 0) {
    const uint64_t w = tailBytes(data + i, rest, n);
    if (i == 0) head = w;
    // Limits the tests to the bytes that belong to the text; anything above them in w must not
    // count as unprintable, a star or a dot.
    const uint64_t valid = (uint64_t{1} << (8 * rest)) - 1;  // rest < 8
    unprintable |= unprintableBytes(w) & valid;
    stars |= zeroBytes(w ^ kStars) & valid;
    for (uint64_t dots = zeroBytes(w ^ kDots) & valid; dots != 0; dots &= dots - 1) {
      const size_t inWord = static_cast<size_t>(std::countr_zero(dots)) / 8 + 1;
      addStart(std::string_view(data, i + inWord),
               hashFinishWord(h, w & ((uint64_t{1} << (8 * inWord)) - 1), inWord, i + inWord));
    }
    hash = hashFinishWord(h, w, rest, n);
  } else {
    hash = hashFinishWord(h, 0, 0, n);
  }
  printable = unprintable == 0;
  if (n >= 8) {
    std::memcpy(&tail, data + n - 8, 8);
  } else if (n > 0) {
    // Moves the n bytes to the high end, the layout tailWord gives: three bytes shift up by 40
    // bits. An empty text is left out because its shift would be 64.
    tail = head << (8 * (8 - n));
  }
  wildcard = stars != 0;
  // When the expression does not compile, regex is empty and the look-ups treat the text as a
  // plain one, though wildcard stays set.
  if (wildcard) regex = p.NotMustRegex();
}

namespace {

// The key a pattern is indexed under: its literal start up to and with the
// last "." in it. A text the pattern matches begins with that start, which
// ends at a "." of the text, so the text's look-ups find the pattern. Patterns
// matched by their compiled expression are all under the empty start.
std::string_view patternStart(const rolePattern& pattern) {
  if (!pattern.plain) return {};
  const std::string_view literal = std::string_view(pattern.text).substr(0, pattern.prefixLen);
  // "app.users.re*" has the literal start "app.users.re" and is filed under "app.users.". The "re"
  // is dropped because a request's starts end at dots.
  const size_t dot = literal.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : literal.substr(0, dot + 1);
}

}  // namespace

patternRef makePatternRef(uint32_t index, const rolePattern& pattern) {
  patternRef r;
  r.pattern = index;
  // Each star takes at least one character, so it adds one to the shortest text that can match.
  const uint32_t minLength = pattern.prefixLen + pattern.suffixLen + pattern.stars;
  // A pattern that is not plain, or whose lengths do not fit the narrow fields, returns with just
  // its index. mayMatch then lets it through and rolePattern::matches decides.
  if (!pattern.plain || pattern.prefixLen > 0xff || minLength > 0xffff) return r;
  const std::string_view text = pattern.text;
  const std::string_view prefix = text.substr(0, pattern.prefixLen);
  const std::string_view suffix = text.substr(text.size() - pattern.suffixLen);
  r.filtered = true;
  r.minLength = static_cast<uint16_t>(minLength);
  r.prefixLength = static_cast<uint8_t>(pattern.prefixLen);
  // At most eight bytes of the suffix are compared here, while minLength counts all of it.
  r.suffixLength = static_cast<uint8_t>(std::min<size_t>(8, suffix.size()));
  r.prefixHead = headWord(prefix);
  // Head and tail words together cover a prefix of up to 16 bytes, overlapping when it is shorter
  // than that. A longer one has a gap in the middle that mayMatch does not see.
  if (prefix.size() > 8) r.prefixTail = tailWord(prefix);
  r.suffixTail = suffix.empty() ? 0 : tailWord(suffix);
  // With one star and ends this short, mayMatch has compared each literal byte. What remains is
  // whether the star's part contains a ".", which recordGrants tests itself.
  r.decisive = pattern.stars == 1 && prefix.size() <= 16 && suffix.size() <= 8;
  return r;
}

bool patternRef::mayMatch(const requestedPermission& p) const {
  if (!filtered || !p.printable) return true;
  // False is a final no, while true means the pattern still has to be checked. The length comes
  // first so that prefix and suffix cannot share characters: "ab*ba" needs five, so "aba" is
  // refused.
  if (p.text.size() < minLength) return false;
  // A length of 2 gives the mask 0xffff. From 8 up the whole word counts, and the shift, undefined
  // at 64, is avoided. A length of 0 gives an empty mask, and prefixHead is 0 too.
  const uint64_t headMask = prefixLength >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * prefixLength)) - 1;
  if ((p.head & headMask) != prefixHead) return false;
  if (prefixLength > 8 && tailWord(p.text.substr(0, prefixLength)) != prefixTail) return false;
  // The suffix sits in the high bytes, so a length of 3 clears the low 40 bits and keeps the top
  // three bytes.
  const uint64_t suffixMask =
      suffixLength == 0 ? 0 : (suffixLength >= 8 ? ~uint64_t{0} : ~((uint64_t{1} << (8 * (8 - suffixLength))) - 1));
  return (p.tail & suffixMask) == suffixTail;
}

rolePattern makeRolePattern(std::string text, std::shared_ptr<const re2::RE2> regex) {
  rolePattern out;
  out.plain = isPrintable(text) && !hasRegexSyntax(text);
  // The text must contain a "*", or both positions would be npos; buildRoles calls this just for
  // such texts. "a.*.c*d" has its stars at 2 and 5 of 7 characters, giving prefixLen 2, suffixLen
  // 1 and stars 2.
  const size_t first = text.find('*');
  const size_t last = text.rfind('*');
  out.prefixLen = static_cast<uint32_t>(first);
  out.suffixLen = static_cast<uint32_t>(text.size() - last - 1);
  out.stars = static_cast<uint32_t>(std::count(text.begin(), text.end(), '*'));
  out.text = std::move(text);
  out.regex = std::move(regex);
  return out;
}

bool rolePattern::matches(const requestedPermission& p) const {
  // The hand-written match covers printable text and patterns without further regular expression
  // syntax. Anything else goes to the compiled expression, so regex must be set.
  if (!plain || !p.printable) return re2::RE2::FullMatch(p.permission.String(), *regex);
  const std::string_view t = p.text;
  const std::string_view pat = text;
  // Besides refusing short texts, this keeps t.size() - suffixLen from wrapping and the two
  // literal ends from overlapping.
  if (t.size() < prefixLen + suffixLen + stars) return false;
  if (t.compare(0, prefixLen, pat, 0, prefixLen) != 0) return false;
  if (t.compare(t.size() - suffixLen, suffixLen, pat, pat.size() - suffixLen, suffixLen) != 0) return false;
  const std::string_view middle = t.substr(prefixLen, t.size() - prefixLen - suffixLen);
  if (stars == 1) return middle.find('.') == std::string_view::npos;  // already non-empty
  return matchStars(middle, pat.substr(prefixLen, pat.size() - prefixLen - suffixLen));
}

// --- the roles snapshot

void rolesAuthorizer::prefetch(std::span<const hashedKey> keys, const requestedPermission& p) const {
  prefetchMembers(keys);
  prefetchPermission(p);
}

void rolesAuthorizer::prefetchMembers(std::span<const hashedKey> keys) const {
  for (const auto& k : keys) members.prefetch(k);
}

void rolesAuthorizer::prefetchPermission(const requestedPermission& p) const {
  exactTexts.prefetch(hashedKey{p.text, p.hash});
  for (const auto& start : p.starts()) {
    // Skips the same starts that patternsGrant and lookUp skip, so nothing is fetched for a
    // look-up that will not happen.
    if (mayHaveStart(start)) patternsByStart.prefetch(start);
  }
}

void rolesAuthorizer::prefetchRecords(std::span<const hashedKey> keys, const requestedPermission& p) const {
  for (const auto& k : keys) members.prefetchRecord(k);
  exactTexts.prefetchRecord(hashedKey{p.text, p.hash});
  for (const auto& start : p.starts()) {
    if (mayHaveStart(start)) patternsByStart.prefetchRecord(start);
  }
}

void rolesAuthorizer::rolesOf(std::span<const hashedKey> keys, std::vector<uint32_t>& out, bool prefetched) const {
  constexpr size_t kInline = 16;
  scratchArray<recordIndex<uint32_t>::found, kInline> inlineFound;
  std::vector<recordIndex<uint32_t>::found> heapFound;
  auto* found = inlineFound.data();
  if (keys.size() > kInline) {
    heapFound.resize(keys.size());
    found = heapFound.data();
  }
  if (prefetched) {
    members.findAll(keys, found);
  } else {
    members.findMany(keys, found);
  }
  // Appends to out without clearing it or removing repeats, so a role held by both the user and a
  // group appears twice. The loop reads count without asking ok(), so a key that was not found
  // must have a count of 0.
  for (size_t n = 0; n < keys.size(); ++n) {
    for (uint32_t i = 0; i < found[n].count; ++i) out.push_back(found[n].items[i]);
  }
}

std::vector<std::string> rolesAuthorizer::namesOf(std::span<const uint32_t> roleIds) const {
  std::vector<std::string> out;
  out.reserve(roleIds.size());
  for (uint32_t r : roleIds) {
    // An id past the end belongs to a name interned after this snapshot took its copy of the
    // table, and is left out.
    if (r < roleNames.size()) out.push_back(roleNames[r]);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

namespace {

constexpr size_t kRefWords = sizeof(patternRef) / sizeof(uint32_t);
static_assert(sizeof(patternRef) % sizeof(uint32_t) == 0);
// Kept in the word lists as its bytes, and read back by copying them.
static_assert(std::is_trivially_copyable_v<patternRef>);

// Whether one of roleIds is among holders (ascending).
bool holdsAny(std::span<const uint32_t> holders, std::span<const uint32_t> roleIds) {
  if (holders.size() <= 8) {
    // The usual few holders: compared one by one, no branch per halving.
    for (uint32_t r : roleIds) {
      bool held = false;
      for (uint32_t h : holders) held |= h == r;
      if (held) return true;
    }
    return false;
  }
  // Binary search relies on ascending holders, which buildRoles ensures by sorting the (text,
  // role) and (pattern, role) pairs.
  for (uint32_t r : roleIds) {
    if (std::binary_search(holders.begin(), holders.end(), r)) return true;
  }
  return false;
}

}  // namespace

bool rolesAuthorizer::patternsGrant(std::span<const uint32_t> roleIds, const requestedPermission& p) const {
  for (const hashedKey& start : p.starts()) {
    // The filter can let a start through that has no patterns, but must not refuse one that has;
    // find settles the rest.
    if (!mayHaveStart(start)) continue;
    if (const auto found = patternsByStart.find(start); found.ok() && recordGrants(found, roleIds, p)) return true;
  }
  return false;
}

bool rolesAuthorizer::recordGrants(const patternWords::found& found, std::span<const uint32_t> roleIds,
                                   const requestedPermission& p) const {
  {
    // A record is a run of entries, each made of the patternRef's words, a holder count and that
    // many role ids. buildRoles writes the same layout, so the two must change together.
    const uint32_t* at = found.items;
    const uint32_t* const end = at + found.count;
    while (at < end) {
      patternRef ref;
      // Copied out because the list is aligned for 32-bit words, while patternRef has 64-bit
      // members.
      std::memcpy(static_cast<void*>(&ref), at, sizeof ref);
      const uint32_t count = at[kRefWords];
      const std::span<const uint32_t> holders(at + kRefWords + 1, count);
      // Moves on before the tests, so that each continue below lands on the next entry.
      at += kRefWords + 1 + count;
      // The word comparisons come first because they are cheaper than the search through the
      // holders.
      if (!ref.mayMatch(p) || !holdsAny(holders, roleIds)) continue;
      if (ref.decisive && p.printable) {
        // The ends are the literal ones; the "*" takes the rest, one or more
        // characters other than "." (minLength made it non-empty).
        const std::string_view middle = p.text.substr(ref.prefixLength, p.text.size() - ref.minLength + 1);
        // For "app.*.read" minLength is 4 + 5 + 1 = 10, so "app.users.read" with 14 characters
        // leaves 14 - 10 + 1 = 5, "users". That has no ".", so it is granted.
        if (middle.find('.') == std::string_view::npos) return true;
        continue;
      }
      if (patterns[ref.pattern].matches(p)) return true;
    }
  }
  return false;
}

// Does the part of a check that does not depend on the roles, so that its result can serve grants
// for several role sets. The records point into this snapshot's indexes and must be used with the
// same snapshot and request.
rolesAuthorizer::textRecords rolesAuthorizer::lookUp(const requestedPermission& p) const {
  textRecords out;
  // A wildcard request is answered from the held permissions and needs no records.
  if (p.regex) return out;
  out.exact = exactTexts.find(hashedKey{p.text, p.hash});
  for (const hashedKey& start : p.starts()) {
    if (!mayHaveStart(start)) continue;
    const auto found = patternsByStart.find(start);
    if (!found.ok()) continue;
    // The fixed array is full and another record was found. Marking the result incomplete makes
    // grants search again from the start rather than miss a pattern.
    if (out.patternCount == textRecords::kPatternRecords) {
      out.complete = false;
      break;
    }
    out.patterns.data()[out.patternCount++] = found;
  }
  return out;
}

bool rolesAuthorizer::grants(std::span<const uint32_t> roleIds, const requestedPermission& p,
                             const textRecords& records) const {
  if (roleIds.empty()) return false;
  if (p.regex) return grantsWildcardRequest(roleIds, p);
  if (!records.complete) return grants(roleIds, p);
  if (records.exact.ok() && holdsAny(records.exact.span(), roleIds)) return true;
  for (uint32_t i = 0; i < records.patternCount; ++i) {
    if (recordGrants(records.patterns.data()[i], roleIds, p)) return true;
  }
  return false;
}

bool rolesAuthorizer::grants(std::span<const uint32_t> roleIds, const requestedPermission& p) const {
  if (roleIds.empty()) return false;
  if (p.regex) return grantsWildcardRequest(roleIds, p);
  // Without a requested pattern: an equal exact text, or a held pattern
  // that matches the requested text.
  if (const auto holding = exactTexts.find(hashedKey{p.text, p.hash}); holding.ok()) {
    if (holdsAny(holding.span(), roleIds)) return true;
  }
  return patternsGrant(roleIds, p);
}

// A requested pattern is matched against every held text, and each held
// pattern against the requested text, in the roles' order.
bool rolesAuthorizer::grantsWildcardRequest(std::span<const uint32_t> roleIds, const requestedPermission& p) const {
  for (uint32_t r : roleIds) {
    // A role named after this snapshot was built has no entry here and grants nothing.
    if (r >= roles.size()) continue;
    const roleEntry& role = roles[r];
    for (uint32_t i = role.heldBegin; i < role.heldEnd; ++i) {
      const heldPermission& h = held[i];
      // The flag tells which table the index belongs to: patterns or the exact texts.
      if (h.pattern) {
        const rolePattern& pat = patterns[h.index];
        if (re2::RE2::FullMatch(p.permission.String(), *pat.regex)) return true;
        // The held text is taken literally here, its "*" being a character like others. So a
        // request for "app.*.read" is granted by "app.users.read" as well as by the held pattern
        // "app.*.read".
        if (re2::RE2::FullMatch(pat.text, *p.regex)) return true;
      } else {
        const std::string_view text = exactTexts.key(h.index);
        if (re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *p.regex)) return true;
      }
    }
  }
  return false;
}

bool rolesAuthorizer::grantsOrAnyone(std::span<const uint32_t> roleIds, const requestedPermission& p) const {
  // This one text is granted even to a caller without roles, before any role is looked at. grants
  // itself has no such exception.
  if (p.text == "*.*.*") return true;
  return grants(roleIds, p);
}

bool rolesAuthorizer::grantsWithMode(std::span<const uint32_t> roleIds, const types::Permissions& permissions,
                                     const types::VerifyMode& mode) const {
  return types::VerifyPermissions(permissions, mode, [&](const types::Permission& p) {
    return grantsOrAnyone(roleIds, requestedPermission(p));
  });
}

types::Permissions rolesAuthorizer::filterGranted(std::span<const uint32_t> roleIds,
                                                 const types::Permissions& permissions) const {
  if (roleIds.empty()) return {};
  // Decides with grants and not grantsOrAnyone, so "*.*.*" has to be held like other permissions
  // to stay in the result.
  return grantedMemo.granted(roleIds, permissions,
                             [&](const types::Permission& p) { return grants(roleIds, requestedPermission(p)); });
}

std::optional<std::vector<std::string>> rolesAuthorizer::permissionsOf(std::string_view role) const {
  auto it = std::find(roleNames.begin(), roleNames.end(), role);
  if (it == roleNames.end()) return std::nullopt;
  const roleEntry& entry = roles[static_cast<size_t>(it - roleNames.begin())];
  // A name can be in the table because a member record uses it, with no role defined under it.
  // That gives nullopt like an unknown name, while a defined role without permissions gives an
  // empty list.
  if (!entry.defined) return std::nullopt;
  std::vector<std::string> out;
  for (uint32_t i = entry.heldBegin; i < entry.heldEnd; ++i) {
    out.emplace_back(held[i].pattern ? std::string_view(patterns[held[i].index].text) : exactTexts.key(held[i].index));
  }
  return out;
}

std::optional<std::vector<std::string>> rolesAuthorizer::memberRoleNames(std::string_view memberId,
                                                                         std::string_view type) const {
  std::string buffer;
  const auto m = members.find(memberKey(memberId, type, buffer));
  // No record gives nullopt, while a member recorded without roles gives an empty list.
  if (!m.ok()) return std::nullopt;
  std::vector<std::string> out;
  for (uint32_t r : m.span()) out.push_back(roleNames[r]);
  return out;
}

size_t rolesAuthorizer::heapBytes() const {
  size_t n = roleNames.capacity() * sizeof(std::string) + roles.capacity() * sizeof(roleEntry) +
             held.capacity() * sizeof(heldPermission) + patterns.capacity() * sizeof(rolePattern) +
             exactTexts.heapBytes() + patternsByStart.heapBytes() + members.heapBytes() +
             startFilter.capacity() * sizeof(uint64_t);
  // Strings of up to 15 characters are taken to live inside the object and are already counted;
  // longer ones add their buffer and its terminator. The compiled expressions are not part of the
  // total.
  for (const auto& s : roleNames) n += s.capacity() > 15 ? s.capacity() + 1 : 0;
  for (const auto& p : patterns) n += p.text.capacity() > 15 ? p.text.capacity() + 1 : 0;
  return n;
}

// --- the build

std::shared_ptr<const rolesAuthorizer> buildRoles(const std::vector<Ref<crdv1::OrvaneRoles>>& roles,
                                                  const std::vector<Ref<crdv1::MembersRoles>>& members,
                                                  roleNameTable& names, const rolesAuthorizer* previous) {
  auto out = std::make_shared<rolesAuthorizer>();
  roleNameBatch batch(names);

  // The last definition of each role name.
  std::vector<const crdv1::OrvaneRole*> definition;
  size_t permissionCount = 0, textBytes = 0;
  for (const auto& obj : roles) {
    if (!obj) continue;
    for (const auto& role : obj->Status.Roles) {
      const uint32_t id = batch.id(role.Name);
      // Ids come from the shared table, which may hold names from earlier builds, so the list can
      // have gaps. They stay null and are skipped below.
      if (id >= definition.size()) definition.resize(id + 1, nullptr);
      // Keeps a pointer into the input, so a later definition replaces an earlier one as a whole
      // and their permissions are not merged.
      definition[id] = &role;
      permissionCount += role.Permissions.size();
    }
  }
  for (const auto* role : definition) {
    if (!role) continue;
    for (const auto& p : role->Permissions) textBytes += p.size();
  }

  // Compiled patterns of the snapshot before, by text: a rebuild compiles
  // only the patterns it has not seen.
  std::unordered_map<std::string_view, const rolePattern*> known;
  // The keys are views of the previous snapshot's texts, so it must stay alive during the build.
  // The expressions are shared pointers and outlive it.
  if (previous) {
    known.reserve(previous->patterns.size());
    for (const auto& p : previous->patterns) known.emplace(p.text, &p);
  }
  // Keyed by views of the input's texts and not of out->patterns, whose strings may move when that
  // vector grows.
  std::unordered_map<std::string_view, uint32_t> patternIndex;  // this build's, by text
  std::unordered_map<std::string_view, bool> failed;            // texts with "*" that do not compile

  keyIndex exact;
  exact.reserve(permissionCount, textBytes);
  out->held.reserve(permissionCount);
  std::vector<std::pair<uint32_t, uint32_t>> holding;  // (exact text, role)
  holding.reserve(permissionCount);
  std::vector<std::pair<uint32_t, uint32_t>> patternHolding;  // (pattern, role)
  out->roles.resize(definition.size());
  for (uint32_t id = 0; id < definition.size(); ++id) {
    const crdv1::OrvaneRole* role = definition[id];
    if (!role) continue;
    auto& entry = out->roles[id];
    entry.defined = true;
    // A role's permissions lie in one stretch of held, from heldBegin up to but not including
    // heldEnd, in the order the role lists them.
    entry.heldBegin = static_cast<uint32_t>(out->held.size());
    for (const auto& text : role->Permissions) {
      const bool star = text.find('*') != std::string::npos;
      if (star && !failed.contains(text)) {
        auto it = patternIndex.find(text);
        if (it == patternIndex.end()) {
          std::shared_ptr<const re2::RE2> regex;
          if (auto k = known.find(text); k != known.end()) {
            regex = k->second->regex;
          } else {
            // Logs "parse regex err" for a pattern that does not compile.
            regex = types::Permission(text).NotMustRegex();
          }
          if (!regex) {
            // Remembered so that a text used by several roles is compiled and logged once per
            // build.
            failed.emplace(text, true);
          } else {
            it = patternIndex.emplace(text, static_cast<uint32_t>(out->patterns.size())).first;
            out->patterns.push_back(makeRolePattern(text, std::move(regex)));
          }
        }
        // A text that failed to compile has no index and falls through to the exact texts, where
        // it is granted to an equal request.
        if (it != patternIndex.end()) {
          out->held.push_back({it->second, true});
          patternHolding.emplace_back(it->second, id);
          continue;
        }
      }
      const uint32_t e = exact.insert(hashedKey{text, hashText(text)});
      out->held.push_back({e, false});
      holding.emplace_back(e, id);
    }
    entry.heldEnd = static_cast<uint32_t>(out->held.size());
  }
  // Sorting groups the pairs by text and puts each text's roles in ascending order. A role listing
  // the same text twice is counted once.
  std::sort(holding.begin(), holding.end());
  holding.erase(std::unique(holding.begin(), holding.end()), holding.end());
  {
    // The pairs (0,2), (0,5), (1,2) give counts that add up to begin = 0, 2, 3 and holders = 2, 5,
    // 2. Text e owns the holders from begin[e] up to begin[e + 1].
    std::vector<uint32_t> begin(exact.size() + 1, 0), holders;
    for (const auto& [e, r] : holding) ++begin[e + 1];
    for (size_t i = 1; i < begin.size(); ++i) begin[i] += begin[i - 1];
    holders.reserve(holding.size());
    for (const auto& [e, r] : holding) holders.push_back(r);
    out->exactTexts.build(exact, begin, holders);
  }
  {
    // Each pattern under its literal start, with the roles holding it.
    std::sort(patternHolding.begin(), patternHolding.end());
    patternHolding.erase(std::unique(patternHolding.begin(), patternHolding.end()), patternHolding.end());
    keyIndex starts;
    std::vector<uint32_t> startOf(out->patterns.size());
    for (uint32_t i = 0; i < out->patterns.size(); ++i) {
      const std::string_view start = patternStart(out->patterns[i]);
      // Patterns with the same literal start get the same index and end up in one record.
      startOf[i] = starts.insert(hashedKey{start, hashText(start)});
    }
    std::vector<std::vector<uint32_t>> words(starts.size());
    // Each round takes the run of pairs for one pattern. The loop has no step of its own because
    // writing the roles moves at to the end of the run.
    for (size_t at = 0; at < patternHolding.size();) {
      const uint32_t pattern = patternHolding[at].first;
      size_t next = at;
      while (next < patternHolding.size() && patternHolding[next].first == pattern) ++next;
      auto& into = words[startOf[pattern]];
      const patternRef ref = makePatternRef(pattern, out->patterns[pattern]);
      uint32_t refWords[sizeof(patternRef) / sizeof(uint32_t)];
      std::memcpy(refWords, &ref, sizeof ref);
      into.insert(into.end(), std::begin(refWords), std::end(refWords));
      into.push_back(static_cast<uint32_t>(next - at));
      for (; at < next; ++at) into.push_back(patternHolding[at].second);
    }
    // Joins the lists into one array, with each start's words running from one offset to the next.
    std::vector<uint32_t> begin{0}, all;
    for (const auto& w : words) {
      all.insert(all.end(), w.begin(), w.end());
      begin.push_back(static_cast<uint32_t>(all.size()));
    }
    out->patternsByStart.build(starts, begin, all);
    if (starts.size() > 0) {
      // A power of two lets a mask pick the bit, with at least 16 bits per start to keep chance
      // hits rare. 40 starts need 640, so the size becomes 1024 bits, or 16 words.
      size_t bits = 512;
      while (bits < starts.size() * 16) bits <<= 1;
      out->startFilter.assign(bits / 64, 0);
      out->startFilterMask = bits - 1;
      for (uint32_t i = 0; i < starts.size(); ++i) {
        // mayHaveStart must derive the same bit from the same hash, or a start with patterns would
        // be skipped and its grants lost.
        const uint64_t bit = (hashText(starts.key(i)) >> 24) & out->startFilterMask;
        out->startFilter[bit >> 6] |= uint64_t{1} << (bit & 63);
      }
    }
  }

  // Members, by id: the last record of each key counts. A record without an
  // id (one written before ids were recorded) matches nobody.
  size_t memberCount = 0, keyBytes = 0;
  for (const auto& obj : members) {
    if (!obj) continue;
    memberCount += obj->Status.Members.size();
    for (const auto& m : obj->Status.Members) keyBytes += m.MemberId.size() + 1 + m.MemberType.size();
  }
  keyIndex keys;
  keys.reserve(memberCount, keyBytes);
  std::vector<const crdv1::MemberRoles*> record;
  record.reserve(memberCount);
  std::string buffer;
  for (const auto& obj : members) {
    if (!obj) continue;
    for (const auto& m : obj->Status.Members) {
      if (m.MemberId.empty()) continue;
      const uint32_t idx = keys.insert(memberKey(m.MemberId, m.MemberType, buffer));
      // A new key gets the next index and a repeated one its old index, so record stays in step
      // with keys and the later record replaces the earlier.
      if (idx == record.size()) record.push_back(&m);
      else record[idx] = &m;
    }
  }
  std::vector<uint32_t> begin{0}, roleIds;
  begin.reserve(record.size() + 1);
  for (const auto* m : record) {
    // A role that no object defines still gets an id here, so this can add names to the table.
    for (const auto& role : m->Roles) roleIds.push_back(batch.id(role));
    begin.push_back(static_cast<uint32_t>(roleIds.size()));
  }
  out->members.build(keys, begin, roleIds, kMemberTableRoom);

  // Taken after the last batch.id call, so each id stored in this snapshot has a name.
  // memberRoleNames relies on that and does no range check.
  out->roleNames = names.names();
  // Gives names without a definition an entry too, so that a position in roleNames is valid in
  // roles, as permissionsOf assumes.
  out->roles.resize(out->roleNames.size());
  return out;
}

}  // namespace orvane::repository::authz

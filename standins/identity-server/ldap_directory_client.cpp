/*
 * Wraps OpenLDAP's blocking C calls in a client that owns one connection handle. Connect makes the
 * handle, sets its limits and opens the connection; SimpleBind, Search and the writes then run on
 * it one at a time, and the destructor unbinds it. Arguments are turned into the library's
 * null-terminated pointer arrays by small helpers that borrow the caller's strings, so those
 * strings must outlive the call. A failed library call becomes an Error carrying its result code.
 * Attribute names are lowered when entries are stored and again when they are looked up, which
 * makes lookups ignore case.
 */
#include "standins/identity-server/ldap_directory_client.h"

#include <ldap.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace orvane::standins::identity {

namespace {

std::string LowerText(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, so a byte above 127 has to pass through unsigned
  // char first.
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Splits into whole seconds and the rest in microseconds: 1500 ms gives tv_sec 1 and tv_usec
// 500000.
timeval ToTimeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// "what: text (result code N)" with the server's diagnostic when it sent one.
Error LdapFailure(LDAP* ld, std::string_view what, int code) {
  // Code 49 after "bind failed" reads "bind failed: Invalid credentials (result code 49)". The
  // diagnostic belongs to the handle's latest operation, so call this before using ld again; ld is
  // null when no handle could be made.
  std::string text = std::string(what) + ": " + ldap_err2string(code) + " (result code " + std::to_string(code) + ")";
  char* diagnostic = nullptr;
  if (ld != nullptr && ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diagnostic) == LDAP_OPT_SUCCESS &&
      diagnostic != nullptr) {
    if (*diagnostic != '\0') text += ": " + std::string(diagnostic);
    // The library allocates the diagnostic even when it is empty, so it is freed outside the check
    // for text.
    ldap_memfree(diagnostic);
  }
  return Error::WithPayload(std::move(text), LdapResultCode{code});
}

// NULL-terminated arrays of C strings and berval pointers that point into
// the caller's strings (the library only reads them).
struct CStrings {
  explicit CStrings(const std::vector<std::string>& values) {
    for (const auto& v : values) ptrs.push_back(const_cast<char*>(v.c_str()));
    ptrs.push_back(nullptr);
  }
  // With no values only the terminator is stored, and null is returned instead: the library takes
  // a null attribute list as a request for all user attributes.
  char** get() { return ptrs.size() > 1 ? ptrs.data() : nullptr; }
  std::vector<char*> ptrs;
};

// Carries each value with its length, so values holding zero bytes stay whole.
struct Bervals {
  explicit Bervals(const std::vector<std::string>& values) {
    vals.reserve(values.size());
    for (const auto& v : values) vals.push_back(berval{static_cast<ber_len_t>(v.size()), const_cast<char*>(v.data())});
    // Pointers are taken only once vals is full, because a growing vector would move its elements
    // and leave them dangling.
    for (auto& b : vals) ptrs.push_back(&b);
    ptrs.push_back(nullptr);
  }
  std::vector<berval> vals;
  std::vector<berval*> ptrs;
};

// Builds LDAPMod records for add and modify; owns everything they point at.
class Mods {
 public:
  // Records sit behind unique_ptr so their addresses hold while the vectors grow. The attribute
  // name and the value bytes are not copied: both arguments must stay alive until the request has
  // been sent.
  void Push(int op, const std::string& attribute, const std::vector<std::string>& values) {
    auto& vals = values_.emplace_back(std::make_unique<Bervals>(values));
    auto& mod = mods_.emplace_back(std::make_unique<LDAPMod>());
    // LDAP_MOD_BVALUES makes the library read mod_bvalues (with lengths) instead of plain C
    // strings.
    mod->mod_op = op | LDAP_MOD_BVALUES;
    mod->mod_type = const_cast<char*>(attribute.c_str());
    // Null values mean the attribute as a whole, so a delete without values removes all of it.
    mod->mod_bvalues = values.empty() ? nullptr : vals->ptrs.data();
  }
  // The returned array is rebuilt on each call and stays owned by this object, so the object must
  // outlive the library call.
  LDAPMod** get() {
    ptrs_.clear();
    for (auto& m : mods_) ptrs_.push_back(m.get());
    ptrs_.push_back(nullptr);
    return ptrs_.data();
  }

 private:
  std::vector<std::unique_ptr<Bervals>> values_;
  std::vector<std::unique_ptr<LDAPMod>> mods_;
  std::vector<LDAPMod*> ptrs_;
};

struct MessageFree {
  void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};

}  // namespace

const std::vector<std::string>& LdapEntry::Values(std::string_view name) const {
  // Static, so the reference returned for an absent attribute stays valid after the call. A
  // reference to found values lives only as long as the entry.
  static const std::vector<std::string> kNone;
  auto it = attributes.find(LowerText(name));
  return it == attributes.end() ? kNone : it->second;
}

// "" can mean either an absent attribute or an empty first value; Values tells them apart.
std::string LdapEntry::First(std::string_view name) const {
  const auto& values = Values(name);
  return values.empty() ? std::string() : values.front();
}

Result<LdapClient> LdapClient::Connect(const Options& options) {
  // Schemes compare without regard to case, as URL schemes do.
  std::string scheme = options.url.substr(0, options.url.find("://") + 3);
  for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // A URL without "://" fails here too: find gives npos, npos + 3 wraps around to 2, and at most
  // two characters are left to compare.
  if (scheme != "ldap://" && scheme != "ldaps://") {
    return Fail("the connection URL must start with ldap:// or ldaps://");
  }
  LDAP* raw = nullptr;
  if (int rc = ldap_initialize(&raw, options.url.c_str()); rc != LDAP_SUCCESS) {
    return Fail(LdapFailure(nullptr, "invalid connection URL", rc));
  }
  // The client takes the handle before anything else can fail, so each early return below also
  // releases it.
  LdapClient client(raw, options.timeout);
  int version = LDAP_VERSION3;
  timeval tv = ToTimeval(options.timeout);
  // The options must be set before ldap_connect, so that the time limits already cover connecting.
  // With referrals off, the library does not follow them to other servers.
  ldap_set_option(raw, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(raw, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  ldap_set_option(raw, LDAP_OPT_NETWORK_TIMEOUT, &tv);
  ldap_set_option(raw, LDAP_OPT_TIMEOUT, &tv);
  // ldap_initialize only prepares the handle; connecting here makes an unreachable server fail in
  // Connect rather than in the first operation.
  if (int rc = ldap_connect(raw); rc != LDAP_SUCCESS) return Fail(LdapFailure(raw, "cannot connect", rc));
  if (options.start_tls) {
    if (int rc = ldap_start_tls_s(raw, nullptr, nullptr); rc != LDAP_SUCCESS) {
      return Fail(LdapFailure(raw, "StartTLS failed", rc));
    }
  }
  return client;
}

// The source is left with a null handle, so its destructor does not unbind the connection that has
// moved.
LdapClient::LdapClient(LdapClient&& other) noexcept : ld_(other.ld_), timeout_(other.timeout_) { other.ld_ = nullptr; }

LdapClient& LdapClient::operator=(LdapClient&& other) noexcept {
  // Without this check, a self-move would close the very handle it is about to keep.
  if (this != &other) {
    Close();
    ld_ = other.ld_;
    timeout_ = other.timeout_;
    other.ld_ = nullptr;
  }
  return *this;
}

LdapClient::~LdapClient() { Close(); }

void LdapClient::Close() {
  // Unbinding also frees the handle, so ld_ is cleared afterwards and a second Close does nothing.
  if (ld_ != nullptr) ldap_unbind_ext_s(ld_, nullptr, nullptr);
  ld_ = nullptr;
}

Result<void> LdapClient::SimpleBind(const std::string& dn, const std::string& password) {
  if (password.empty()) {
    // Carries code 49, so a caller that reads LdapResultCode sees the same result as for a wrong
    // password.
    return Fail(Error::WithPayload("bind refused: an empty password is an unauthenticated bind",
                                   LdapResultCode{kLdapInvalidCredentials}));
  }
  berval cred{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
  int rc = ldap_sasl_bind_s(ld_, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
  if (rc != LDAP_SUCCESS) return Fail(LdapFailure(ld_, "bind failed", rc));
  return Ok();
}

Result<std::vector<LdapEntry>> LdapClient::Search(const std::string& base, LdapScope scope,
                                                  const std::string& filter,
                                                  const std::vector<std::string>& attributes, int size_limit) {
  int ldap_scope = scope == LdapScope::kBase       ? LDAP_SCOPE_BASE
                   : scope == LdapScope::kOneLevel ? LDAP_SCOPE_ONELEVEL
                                                   : LDAP_SCOPE_SUBTREE;
  CStrings attrs(attributes);
  timeval tv = ToTimeval(timeout_);
  LDAPMessage* raw = nullptr;
  int rc = ldap_search_ext_s(ld_, base.c_str(), ldap_scope, filter.empty() ? nullptr : filter.c_str(), attrs.get(),
                             0, nullptr, nullptr, &tv, size_limit, &raw);
  // Takes ownership before rc is checked, since a failed search can still hand back a message.
  // With size_limit 1 and two matches, the server's size limit error makes the whole call fail,
  // and the entry already received is dropped.
  std::unique_ptr<LDAPMessage, MessageFree> result(raw);
  if (rc != LDAP_SUCCESS) return Fail(LdapFailure(ld_, "search failed", rc));
  std::vector<LdapEntry> out;
  for (LDAPMessage* e = ldap_first_entry(ld_, raw); e != nullptr; e = ldap_next_entry(ld_, e)) {
    LdapEntry entry;
    if (char* dn = ldap_get_dn(ld_, e)) {
      entry.dn = dn;
      ldap_memfree(dn);
    }
    BerElement* ber = nullptr;
    for (char* a = ldap_first_attribute(ld_, e, &ber); a != nullptr; a = ldap_next_attribute(ld_, e, ber)) {
      // The key is created before the values are read, so an attribute returned without values is
      // present with an empty list.
      auto& values = entry.attributes[LowerText(a)];
      if (berval** vals = ldap_get_values_len(ld_, e, a)) {
        for (berval** v = vals; *v != nullptr; ++v) values.emplace_back((*v)->bv_val, (*v)->bv_len);
        ldap_value_free_len(vals);
      }
      ldap_memfree(a);
    }
    // The 0 keeps ber_free from freeing the buffer, which belongs to the search result.
    if (ber != nullptr) ber_free(ber, 0);
    out.push_back(std::move(entry));
  }
  return out;
}

Result<void> LdapClient::Add(const std::string& dn, const LdapAttributes& attributes) {
  Mods mods;
  for (const auto& [name, values] : attributes) mods.Push(LDAP_MOD_ADD, name, values);
  int rc = ldap_add_ext_s(ld_, dn.c_str(), mods.get(), nullptr, nullptr);
  if (rc != LDAP_SUCCESS) return Fail(LdapFailure(ld_, "add of " + dn + " failed", rc));
  return Ok();
}

// All changes travel in one request in list order, and LDAP has the server apply them all or none.
Result<void> LdapClient::Modify(const std::string& dn, const std::vector<LdapChange>& changes) {
  Mods mods;
  for (const auto& change : changes) {
    int op = change.op == LdapChange::kAdd ? LDAP_MOD_ADD
             : change.op == LdapChange::kDelete ? LDAP_MOD_DELETE
                                                : LDAP_MOD_REPLACE;
    mods.Push(op, change.attribute, change.values);
  }
  int rc = ldap_modify_ext_s(ld_, dn.c_str(), mods.get(), nullptr, nullptr);
  if (rc != LDAP_SUCCESS) return Fail(LdapFailure(ld_, "modify of " + dn + " failed", rc));
  return Ok();
}

// LDAP deletes leaf entries only, so children must be deleted before their parent.
Result<void> LdapClient::Delete(const std::string& dn) {
  int rc = ldap_delete_ext_s(ld_, dn.c_str(), nullptr, nullptr);
  if (rc != LDAP_SUCCESS) return Fail(LdapFailure(ld_, "delete of " + dn + " failed", rc));
  return Ok();
}

std::string LdapFilterValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char ch : value) {
    // These characters have a meaning in a filter, so each becomes a backslash and two hex digits:
    // '*' is 0x2a, and "a*b" turns into "a\2ab".
    if (ch == '*' || ch == '(' || ch == ')' || ch == '\\' || ch == '\0') {
      out += '\\';
      out += kHex[ch >> 4];
      out += kHex[ch & 0xf];
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out;
}

std::string LdapDnValue(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    char ch = value[i];
    bool edge_blank = ch == ' ' && (i == 0 || i + 1 == value.size());
    bool leading_hash = ch == '#' && i == 0;
    if (edge_blank || leading_hash || std::string_view(",+\"\\<>;=").find(ch) != std::string_view::npos) {
      out += '\\';
    }
    out += ch;
  }
  return out;
}

std::string NormalizeDn(std::string_view dn) {
  std::string input(dn);
  char* normalized = nullptr;
  if (ldap_dn_normalize(input.c_str(), LDAP_DN_FORMAT_LDAPV3, &normalized, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS ||
      normalized == nullptr) {
    return LowerText(input);
  }
  // Lowered after normalizing, so "CN=Ann, DC=Example" and "cn=ann,dc=example" compare equal. Use
  // the result for comparing, as the original case is lost.
  std::string out = LowerText(normalized);
  ldap_memfree(normalized);
  return out;
}

}  // namespace orvane::standins::identity

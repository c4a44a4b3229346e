/*
 * Converts SSH keys and certificates between their wire form and structs. ParsePublicKey looks the
 * leading type name up in one table, reads the fields in wire order, refuses leftover bytes, has
 * the key checked by OpenSSL and, for a certificate, verifies the authority's signature last.
 * Marshal writes the same fields in the same order, so a change to a read function needs the
 * matching change in its write function. A certificate's signing key goes through ParsePublicKey
 * too, which makes the parser recursive.
 */
#include "pkg/sshkey/public_key.h"

#include <set>

#include "pkg/sshkey/cert_signature.h"
#include "pkg/sshkey/key_check.h"
#include "pkg/sshkey/wire.h"

namespace orvane::sshkey {
namespace {

struct TypeName {
  Algorithm algorithm;
  std::string_view plain;
  std::string_view cert;
};

// Searched in both directions: FindType goes from a name to its row, TypeOf from an algorithm to
// its row. A new Algorithm needs a row here, or TypeOf would give it the name of the first one.
constexpr TypeName kTypes[] = {
    {Algorithm::kRSA, "ssh-rsa", "ssh-rsa-cert-v01@openssh.com"},
    {Algorithm::kDSA, "ssh-dss", "ssh-dss-cert-v01@openssh.com"},
    {Algorithm::kECDSAP256, "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256-cert-v01@openssh.com"},
    {Algorithm::kECDSAP384, "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384-cert-v01@openssh.com"},
    {Algorithm::kECDSAP521, "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521-cert-v01@openssh.com"},
    {Algorithm::kEd25519, "ssh-ed25519", "ssh-ed25519-cert-v01@openssh.com"},
    {Algorithm::kSKECDSAP256, "sk-ecdsa-sha2-nistp256@openssh.com", "sk-ecdsa-sha2-nistp256-cert-v01@openssh.com"},
    {Algorithm::kSKEd25519, "sk-ssh-ed25519@openssh.com", "sk-ssh-ed25519-cert-v01@openssh.com"},
};

// `cert` is set only on a match and left alone when null is returned. The pointer refers to the
// static table, so it stays valid.
const TypeName* FindType(std::string_view type, bool& cert) {
  for (const TypeName& t : kTypes) {
    if (t.plain == type) {
      cert = false;
      return &t;
    }
    if (t.cert == type) {
      cert = true;
      return &t;
    }
  }
  return nullptr;
}

const TypeName& TypeOf(Algorithm a) {
  for (const TypeName& t : kTypes) {
    if (t.algorithm == a) return t;
  }
  // A fallback for a value without a row; each enumerator of Algorithm has one.
  return kTypes[0];
}

// The text comes from the input, so whatever is not printable ASCII is written as hex, as are
// quotes and backslashes: a newline (0x0a) becomes \x0a, from 0x0a >> 4 = 0 and 0x0a & 15 = 10,
// the digit 'a'.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // char may be signed; without the cast a byte such as 0xff could be negative and index outside
    // kHex.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f || c == '"' || c == '\\') {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Returns the bare error rather than a Result, so it converts to the Result type of whichever
// function returns it.
std::unexpected<Error> ShortRead() { return Fail("ssh: short read"); }

// The fields of the key after its type name (and, for a certificate, after
// the nonce).
Result<void> ReadKeyMaterial(wire::Reader& r, KeyMaterial& k) {
  // Fields are read into views first and copied to `k` once all of them are there, so a failed
  // read leaves the fields of `k` untouched.
  std::string_view a, b, c, d;
  switch (k.algorithm) {
    case Algorithm::kRSA:
      if (!r.PositiveMpint(a) || !r.PositiveMpint(b)) return Fail("ssh: invalid RSA key encoding");
      // The wire order is exponent first, then modulus.
      k.e = a;
      k.n = b;
      return Ok();
    case Algorithm::kDSA:
      if (!r.PositiveMpint(a) || !r.PositiveMpint(b) || !r.PositiveMpint(c) || !r.PositiveMpint(d)) {
        return Fail("ssh: invalid DSA key encoding");
      }
      k.p = a;
      k.q = b;
      k.g = c;
      k.y = d;
      return Ok();
    case Algorithm::kECDSAP256:
    case Algorithm::kECDSAP384:
    case Algorithm::kECDSAP521:
      // Only the framing is tested here; curve name, point length and point format are left to
      // CheckKeyMaterial.
      if (!r.String(a) || !r.String(b)) return ShortRead();
      k.curve = a;
      k.point = b;
      return Ok();
    case Algorithm::kSKECDSAP256:
      if (!r.String(a) || !r.String(b) || !r.String(c)) return ShortRead();
      k.curve = a;
      k.point = b;
      k.application = c;
      return Ok();
    case Algorithm::kEd25519:
      if (!r.String(a)) return ShortRead();
      k.ed25519 = a;
      return Ok();
    case Algorithm::kSKEd25519:
      if (!r.String(a) || !r.String(b)) return ShortRead();
      k.ed25519 = a;
      k.application = b;
      return Ok();
  }
  return Fail("ssh: unknown key type");
}

// The mirror of ReadKeyMaterial, field for field. Integers go out as plain strings because an
// mpint has the same framing and the fields keep their encoded bytes, including the leading zero
// that keeps a number with its top bit set positive.
void WriteKeyMaterial(std::string& out, const KeyMaterial& k) {
  switch (k.algorithm) {
    case Algorithm::kRSA:
      wire::PutString(out, k.e);
      wire::PutString(out, k.n);
      return;
    case Algorithm::kDSA:
      wire::PutString(out, k.p);
      wire::PutString(out, k.q);
      wire::PutString(out, k.g);
      wire::PutString(out, k.y);
      return;
    case Algorithm::kECDSAP256:
    case Algorithm::kECDSAP384:
    case Algorithm::kECDSAP521:
      wire::PutString(out, k.curve);
      wire::PutString(out, k.point);
      return;
    case Algorithm::kSKECDSAP256:
      wire::PutString(out, k.curve);
      wire::PutString(out, k.point);
      wire::PutString(out, k.application);
      return;
    case Algorithm::kEd25519:
      wire::PutString(out, k.ed25519);
      return;
    case Algorithm::kSKEd25519:
      wire::PutString(out, k.ed25519);
      wire::PutString(out, k.application);
      return;
  }
}

// A packed list of strings (the principals).
bool ReadStrings(std::string_view packed, std::vector<std::string>& out) {
  // An empty list is valid and yields no entries. On failure `out` keeps the strings read so far,
  // so callers must discard it.
  wire::Reader r(packed);
  while (!r.Empty()) {
    std::string_view s;
    if (!r.String(s)) return false;
    out.emplace_back(s);
  }
  return true;
}

// A packed list of name and data pairs (critical options, extensions); a
// name may appear once.
bool ReadTuples(std::string_view packed, Tuples& out) {
  wire::Reader r(packed);
  // Names already met; insert reports false for a repeated one, which refuses the whole list.
  // Pairs stay in the order read, so PackTuples gives back the same bytes.
  std::set<std::string_view> seen;
  while (!r.Empty()) {
    std::string_view name, data;
    if (!r.String(name) || !r.String(data) || !seen.insert(name).second) return false;
    out.emplace_back(name, data);
  }
  return true;
}

// Returns the entries without a length around the whole, which the caller adds with a further
// PutString. For "alice" and "deploy" that is (4 + 5) + (4 + 6) = 19 bytes.
std::string PackStrings(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) wire::PutString(out, s);
  return out;
}

std::string PackTuples(const Tuples& list) {
  std::string out;
  for (const auto& [name, data] : list) {
    wire::PutString(out, name);
    wire::PutString(out, data);
  }
  return out;
}

// The signature blob: its format, the signature bytes and, for a security
// key's signature, the flags and counter; nothing after them.
bool WellFormedSignature(std::string_view blob) {
  // Tests the shape only: flags and counter are read to step over them, and whether the signature
  // holds is decided later by VerifyCertificateSignature.
  wire::Reader r(blob);
  std::string_view format, bytes;
  if (!r.String(format) || format.empty() || !r.String(bytes)) return false;
  if (format.starts_with("sk-")) {
    uint8_t flags = 0;
    uint32_t counter = 0;
    if (!r.Byte(flags) || !r.Uint32(counter)) return false;
  }
  return r.Empty();
}

// Expects `r` just past the type name and leaves it after the signature field. It fills the
// certified key into `k`, but that key's check, the test for trailing bytes and the verification
// of the signature remain for ParsePublicKey.
Result<Certificate> ReadCertificate(wire::Reader& r, KeyMaterial& k) {
  Certificate c;
  std::string_view nonce, keyID, principals, options, extensions, reserved, signatureKey, signature;
  if (!r.String(nonce)) return ShortRead();
  c.nonce = nonce;
  if (auto m = ReadKeyMaterial(r, k); !m) return std::unexpected(m.error());
  // The || chain reads left to right and stops at the first failure, so its order is the wire
  // order and must not be rearranged.
  if (!r.Uint64(c.serial) || !r.Uint32(c.certType) || !r.String(keyID) || !r.String(principals) ||
      !r.Uint64(c.validAfter) || !r.Uint64(c.validBefore) || !r.String(options) || !r.String(extensions) ||
      !r.String(reserved) || !r.String(signatureKey) || !r.String(signature)) {
    return ShortRead();
  }
  if (c.certType != 1 && c.certType != 2) return Fail("ssh: unknown certificate type " + std::to_string(c.certType));
  c.keyID = keyID;
  c.reserved = reserved;
  if (!ReadStrings(principals, c.principals)) return Fail("ssh: invalid certificate principals");
  if (!ReadTuples(options, c.criticalOptions)) return Fail("ssh: invalid certificate critical options");
  if (!ReadTuples(extensions, c.extensions)) return Fail("ssh: invalid certificate extensions");
  // The authority's key passes the same strict parsing and OpenSSL check as any other key.
  auto signer = ParsePublicKey(signatureKey);
  if (!signer) return Fail("ssh: invalid certificate signature key: " + signer.error().text());
  // An authority must be a plain key, so certificates do not chain.
  if (signer->cert) return Fail("ssh: certificate signed by a certificate");
  if (!WellFormedSignature(signature)) return Fail("ssh: invalid certificate signature");
  c.signatureKey = signatureKey;
  c.signature = signature;
  return c;
}

}  // namespace

// The view refers to a constant in kTypes and outlives the call.
std::string_view AlgorithmName(Algorithm a) { return TypeOf(a).plain; }

bool KnownType(std::string_view type) {
  bool cert = false;
  return FindType(type, cert) != nullptr;
}

std::string PublicKey::Type() const {
  const TypeName& t = TypeOf(key.algorithm);
  return std::string(cert ? t.cert : t.plain);
}

// Encodes the fields as they stand, without checking them or renewing the signature: a certificate
// changed after parsing keeps its old signature.
std::string PublicKey::Marshal() const {
  std::string out;
  wire::PutString(out, Type());
  if (!cert) {
    WriteKeyMaterial(out, key);
    return out;
  }
  const Certificate& c = *cert;
  // In a certificate the nonce stands between the type name and the key fields.
  wire::PutString(out, c.nonce);
  WriteKeyMaterial(out, key);
  wire::PutUint64(out, c.serial);
  wire::PutUint32(out, c.certType);
  wire::PutString(out, c.keyID);
  wire::PutString(out, PackStrings(c.principals));
  wire::PutUint64(out, c.validAfter);
  wire::PutUint64(out, c.validBefore);
  wire::PutString(out, PackTuples(c.criticalOptions));
  wire::PutString(out, PackTuples(c.extensions));
  wire::PutString(out, c.reserved);
  wire::PutString(out, c.signatureKey);
  wire::PutString(out, c.signature);
  return out;
}

Result<PublicKey> ParsePublicKey(std::string_view blob) {
  wire::Reader r(blob);
  std::string_view type;
  if (!r.String(type)) return ShortRead();
  bool isCert = false;
  const TypeName* t = FindType(type, isCert);
  if (t == nullptr) return Fail("ssh: unknown key type " + Quoted(type));
  PublicKey key;
  key.key.algorithm = t->algorithm;
  if (isCert) {
    auto c = ReadCertificate(r, key.key);
    if (!c) return std::unexpected(c.error());
    key.cert = std::move(*c);
  } else if (auto m = ReadKeyMaterial(r, key.key); !m) {
    return std::unexpected(m.error());
  }
  // Must come before the signed part is cut out below, which counts back from the end of the blob
  // and so relies on the signature being the last thing in it.
  if (!r.Empty()) return Fail("ssh: trailing data after the key");
  if (auto ok = CheckKeyMaterial(key.key); !ok) return std::unexpected(ok.error());
  if (key.cert) {
    // The signature is the last field: what precedes it is what was signed.
    const std::string_view signedData = blob.substr(0, blob.size() - 4 - key.cert->signature.size());
    // Parsed a second time because the certificate keeps the signing key as bytes only;
    // ReadCertificate has already refused one that is itself a certificate.
    auto signer = ParsePublicKey(key.cert->signatureKey);
    if (!signer) return Fail("ssh: invalid certificate signature key: " + signer.error().text());
    if (auto ok = VerifyCertificateSignature(*signer, signedData, key.cert->signature); !ok) {
      return std::unexpected(ok.error());
    }
  }
  return key;
}

}  // namespace orvane::sshkey

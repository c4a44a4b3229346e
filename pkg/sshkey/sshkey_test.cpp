// The authorized_keys reader and the wire encoding against real ssh-keygen
// output of every type (certificates made with ssh-keygen -s), the refusal of
// keys that are malformed or no usable key, and the strict base64.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <sstream>

#include "pkg/sshkey/authorized_keys.h"
#include "pkg/sshkey/base64.h"
#include "pkg/sshkey/keygen_for_tests.h"
#include "pkg/sshkey/public_key.h"
#include "pkg/sshkey/wire.h"

namespace orvane::sshkey::sshkey_test {
namespace {

// Words are counted from 0 and split at whitespace. Past the end the last word comes back, since a
// failed extraction at the end of the stream leaves `w` unchanged.
std::string Word(const std::string& line, int n) {
  std::istringstream in(line);
  std::string w;
  for (int i = 0; i <= n; ++i) in >> w;
  return w;
}

// The wire form held in the second word of a key line. The result is dereferenced unchecked, so
// the line must carry valid base64.
std::string Blob(const std::string& line) { return *Base64Decode(Word(line, 1)); }

// Holds one set of key and certificate lines, built before the first test and shared by all tests
// of the suite, which read them through Line by short name. Names ending in "-cert" are
// certificates; the tests rely on that ending.
class SSHKeyTest : public ::testing::Test {
 protected:
  // Every key is made once for the suite: ssh-keygen takes its time.
  static void SetUpTestSuite() {
    gen_ = new testing::KeyGen();
    auto& l = *(lines_ = new std::map<std::string, std::string>());
    // The map name and the file name are the same for these keys, so Certify can later find a
    // key's .pub file under the name used here.
    l["rsa"] = gen_->Generate("rsa", "rsa", 2048, "rsa@test");
    l["dsa"] = gen_->Generate("dsa", "dsa", 1024, "dsa@test");
    l["ecdsa256"] = gen_->Generate("ecdsa256", "ecdsa", 256, "p256@test");
    l["ecdsa384"] = gen_->Generate("ecdsa384", "ecdsa", 384, "p384@test");
    l["ecdsa521"] = gen_->Generate("ecdsa521", "ecdsa", 521, "p521@test");
    // 0 bits leaves out the -b option, as Ed25519 has a single size.
    l["ed25519"] = gen_->Generate("ed25519", "ed25519", 0, "ed@test");
    // Security-key types need a token to be generated; their public form is
    // the plain key's point with the relying party's application added.
    // ssh-keygen reads and certifies them like any other.
    auto ed = ParsePublicKey(Blob(l["ed25519"]));
    auto p256 = ParsePublicKey(Blob(l["ecdsa256"]));
    // Both results are dereferenced below, so setup stops here if either plain key did not parse.
    ASSERT_TRUE(ed && p256);
    std::string sked, skec;
    // Wire order for this type: type name, 32-byte key, application. The ECDSA form below has the
    // curve name before the point.
    wire::PutString(sked, "sk-ssh-ed25519@openssh.com");
    wire::PutString(sked, ed->key.ed25519);
    wire::PutString(sked, "ssh:");
    wire::PutString(skec, "sk-ecdsa-sha2-nistp256@openssh.com");
    wire::PutString(skec, "nistp256");
    wire::PutString(skec, p256->key.point);
    // A different application from the Ed25519 key's, so the round trip is tried with more than
    // one value.
    wire::PutString(skec, "ssh:login");
    l["sk-ed25519"] = "sk-ssh-ed25519@openssh.com " + Base64Encode(sked) + " sked@test";
    l["sk-ecdsa"] = "sk-ecdsa-sha2-nistp256@openssh.com " + Base64Encode(skec) + " skec@test";
    // Certify works on files, so the hand-made lines have to be on disk before the loop below
    // reaches them.
    gen_->WritePublic("sk-ed25519", l["sk-ed25519"]);
    gen_->WritePublic("sk-ecdsa", l["sk-ecdsa"]);
    // Confirms that ssh-keygen itself can read the hand-made encodings before anything is built on
    // them.
    ASSERT_TRUE(gen_->Accepts("sk-ed25519"));
    ASSERT_TRUE(gen_->Accepts("sk-ecdsa"));

    // The returned lines of the authorities are not kept: signing needs only the private key
    // files, and each certificate carries its authority's public key.
    gen_->Generate("ca", "ed25519", 0, "ca");
    gen_->Generate("rsa-ca", "rsa", 2048, "rsa-ca");
    for (const char* k : {"rsa", "dsa", "ecdsa256", "ecdsa384", "ecdsa521", "ed25519", "sk-ed25519", "sk-ecdsa"}) {
      // Stored as "rsa-cert", "dsa-cert" and so on, each valid for the two principals alice and
      // deploy and signed by the Ed25519 authority.
      l[std::string(k) + "-cert"] = gen_->Certify("ca", k, "alice,deploy");
    }
    // Another signature algorithm (rsa-sha2-512) in the certificate.
    l["ed25519-b"] = gen_->Generate("ed25519-b", "ed25519", 0, "edb@test");
    // ssh-keygen names the certificate file after the certified key, so each further authority
    // signs a key of its own (-b, -c, -d) and no file replaces another.
    l["ed25519-rsa-ca-cert"] = gen_->Certify("rsa-ca", "ed25519-b", "bob");
    gen_->Generate("ecdsa-ca", "ecdsa", 384, "ecdsa-ca");
    gen_->Generate("dsa-ca", "dsa", 1024, "dsa-ca");
    gen_->Generate("ed25519-c", "ed25519", 0, "edc@test");
    gen_->Generate("ed25519-d", "ed25519", 0, "edd@test");
    l["ed25519-ecdsa-ca-cert"] = gen_->Certify("ecdsa-ca", "ed25519-c", "carol");
    l["ed25519-dsa-ca-cert"] = gen_->Certify("dsa-ca", "ed25519-d", "dave");
  }
  // Deleting the generator also removes its temporary directory with the private keys in it.
  static void TearDownTestSuite() {
    delete gen_;
    delete lines_;
  }

  // at() throws on a misspelt name, where operator[] would add an empty line.
  static const std::string& Line(const std::string& name) { return lines_->at(name); }

  static testing::KeyGen* gen_;
  static std::map<std::string, std::string>* lines_;
};

testing::KeyGen* SSHKeyTest::gen_ = nullptr;
std::map<std::string, std::string>* SSHKeyTest::lines_ = nullptr;

// The central property: parsing a line made by ssh-keygen and encoding the result gives back the
// same bytes, for plain keys, certificates and several kinds of authority.
TEST_F(SSHKeyTest, EveryTypeFromSshKeygenEncodesToItsOwnBlob) {
  // Expected type name for each line. The three certificates from other authorities share one
  // type, because it names the certified key and not the algorithm that signed it.
  const std::map<std::string, std::string> types = {
      {"rsa", "ssh-rsa"},
      {"dsa", "ssh-dss"},
      {"ecdsa256", "ecdsa-sha2-nistp256"},
      {"ecdsa384", "ecdsa-sha2-nistp384"},
      {"ecdsa521", "ecdsa-sha2-nistp521"},
      {"ed25519", "ssh-ed25519"},
      {"sk-ed25519", "sk-ssh-ed25519@openssh.com"},
      {"sk-ecdsa", "sk-ecdsa-sha2-nistp256@openssh.com"},
      {"rsa-cert", "ssh-rsa-cert-v01@openssh.com"},
      {"dsa-cert", "ssh-dss-cert-v01@openssh.com"},
      {"ecdsa256-cert", "ecdsa-sha2-nistp256-cert-v01@openssh.com"},
      {"ecdsa384-cert", "ecdsa-sha2-nistp384-cert-v01@openssh.com"},
      {"ecdsa521-cert", "ecdsa-sha2-nistp521-cert-v01@openssh.com"},
      {"ed25519-cert", "ssh-ed25519-cert-v01@openssh.com"},
      {"sk-ed25519-cert", "sk-ssh-ed25519-cert-v01@openssh.com"},
      {"sk-ecdsa-cert", "sk-ecdsa-sha2-nistp256-cert-v01@openssh.com"},
      {"ed25519-rsa-ca-cert", "ssh-ed25519-cert-v01@openssh.com"},
      {"ed25519-ecdsa-ca-cert", "ssh-ed25519-cert-v01@openssh.com"},
      {"ed25519-dsa-ca-cert", "ssh-ed25519-cert-v01@openssh.com"},
  };
  for (const auto& [name, type] : types) {
    SCOPED_TRACE(name);
    const std::string& line = Line(name);
    // Checks the input first, so a failure here points to the generated line and not to the
    // parser.
    ASSERT_EQ(Word(line, 0), type);
    auto parsed = ParseAuthorizedKeyLine(line);
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(parsed->key.Type(), type);
    // Compares whole blobs, so a field that is lost, reordered or encoded differently shows up
    // without being named here.
    EXPECT_EQ(parsed->key.Marshal(), Blob(line));
    EXPECT_TRUE(parsed->options.empty());
    EXPECT_EQ(parsed->key.cert.has_value(), name.ends_with("-cert"));
    if (parsed->key.cert) {
      const Certificate& c = *parsed->key.cert;
      // 1 is a user certificate, which ssh-keygen makes unless asked for a host certificate.
      EXPECT_EQ(c.certType, 1u);
      if (name.find("-ca-") == std::string::npos) {
        // Takes off the 5 characters of "-cert" and adds the suffix Certify uses: "rsa-cert" gives
        // "rsa-id". Names with "-ca-" are left out because the key they certify has a different
        // name, such as "ed25519-b".
        EXPECT_EQ(c.keyID, name.substr(0, name.size() - 5) + "-id");
      }
      // Which of the verifiers checked the authority's signature.
      const std::map<std::string, std::string> signedWith = {{"ed25519-rsa-ca-cert", "rsa-sha2-512"},
                                                             {"ed25519-ecdsa-ca-cert", "ecdsa-sha2-nistp384"},
                                                             {"ed25519-dsa-ca-cert", "ssh-dss"}};
      // The signature blob starts with the name of its format; the other certificates come from
      // the Ed25519 authority and so default to "ssh-ed25519".
      wire::Reader sig(c.signature);
      std::string_view format;
      ASSERT_TRUE(sig.String(format));
      EXPECT_EQ(format, signedWith.contains(name) ? signedWith.at(name) : "ssh-ed25519");
      EXPECT_FALSE(c.principals.empty());
      EXPECT_LT(c.validAfter, c.validBefore);
      EXPECT_FALSE(c.extensions.empty());  // ssh-keygen's default permit-* set
    } else {
      // Word splits at whitespace, so this comparison needs comments of a single word, as setup
      // gives them.
      EXPECT_EQ(parsed->comment, Word(line, 2));
    }
  }
  // A certificate and the key it certifies are different keys.
  EXPECT_NE(Blob(Line("ed25519")), Blob(Line("ed25519-cert")));
  // The comma-separated list given to ssh-keygen comes back as separate entries in the same order.
  EXPECT_EQ(ParsePublicKey(Blob(Line("ed25519-cert")))->cert->principals,
            (std::vector<std::string>{"alice", "deploy"}));
}

// A copy of a parsed key with one change, encoded again.
template <class F>
std::string Changed(const std::string& blob, F change) {
  // Marshal neither checks nor signs, which is what lets an invalid value reach the wire. For a
  // certificate the old signature stays in place unless `change` replaces it. The input itself
  // must parse, as the result is dereferenced unchecked.
  PublicKey k = *ParsePublicKey(blob);
  change(k);
  return k.Marshal();
}

// Each case breaks one thing in an otherwise good blob and expects the message of the check meant
// to catch it, so the cases also pin down the order in which ParsePublicKey refuses.
TEST_F(SSHKeyTest, MalformedOrUnusableBlobsAreRefused) {
  const std::string ed = Blob(Line("ed25519")), rsa = Blob(Line("rsa")), dsa = Blob(Line("dsa"));
  const std::string p256 = Blob(Line("ecdsa256")), cert = Blob(Line("ed25519-cert"));
  std::string padded_e;  // RSA with e written with a superfluous zero byte
  wire::PutString(padded_e, "ssh-rsa");
  // The length is given because the string contains zero bytes, at which a plain literal would
  // end. The value is 65537, whose canonical form is the three bytes 01 00 01; the top bit of 01
  // is clear, so the extra zero is not needed.
  wire::PutString(padded_e, std::string("\0\x01\x00\x01", 4));
  wire::PutString(padded_e, ParsePublicKey(rsa)->key.n);
  // A well-framed blob whose type name is not in the table, so the refusal is about the name and
  // not a short read.
  std::string unknown;
  wire::PutString(unknown, "ssh-foo");
  wire::PutString(unknown, std::string(32, 'a'));

  // Some cases depend on the encoding. A 2048-bit modulus starts with a zero sign byte: its first
  // 64 bytes hold 63 * 8 = 504 bits, too small but still positive, while dropping that zero leaves
  // the top bit set and makes the number negative. The compressed point has 1 + 32 = 33 bytes
  // where P-256 needs 65. Certificates with a changed serial, principal or key are still well
  // formed, so the signature alone gives them away.
  struct {
    const char* name;
    std::string blob;
    const char* error;
  } cases[] = {
      {"empty", "", "ssh: short read"},
      {"truncated", ed.substr(0, ed.size() - 1), "ssh: short read"},
      {"trailing byte", ed + "x", "ssh: trailing data after the key"},
      {"unknown type", unknown, "ssh: unknown key type \"ssh-foo\""},
      {"rsa padded exponent", padded_e, "ssh: invalid RSA key encoding"},
      {"rsa small modulus", Changed(rsa, [](PublicKey& k) { k.key.n = k.key.n.substr(0, 64); k.key.n.back() |= 1; }),
       "ssh: RSA key too small"},
      {"rsa even exponent", Changed(rsa, [](PublicKey& k) { k.key.e = std::string("\x01\x00\x00", 3); }),
       "ssh: invalid RSA key"},
      {"rsa negative modulus", Changed(rsa, [](PublicKey& k) { k.key.n = k.key.n.substr(1); }),
       "ssh: invalid RSA key encoding"},
      {"dsa public value off the group", Changed(dsa, [](PublicKey& k) { k.key.y.back() ^= 2; }),
       "ssh: invalid DSA key"},
      {"ec point off the curve", Changed(p256, [](PublicKey& k) { k.key.point.back() ^= 1; }),
       "ssh: invalid curve point"},
      {"ec compressed point", Changed(p256, [](PublicKey& k) { k.key.point = "\x02" + k.key.point.substr(1, 32); }),
       "ssh: invalid curve point"},
      {"ec curve of another type", Changed(p256, [](PublicKey& k) { k.key.curve = "nistp384"; }),
       "ssh: curve name does not match the key type"},
      {"ed25519 short key", Changed(ed, [](PublicKey& k) { k.key.ed25519.pop_back(); }), "ssh: invalid Ed25519 key"},
      {"certificate of unknown kind", Changed(cert, [](PublicKey& k) { k.cert->certType = 3; }),
       "ssh: unknown certificate type 3"},
      {"certificate signed by a certificate", Changed(cert, [&](PublicKey& k) { k.cert->signatureKey = cert; }),
       "ssh: certificate signed by a certificate"},
      {"certificate extension twice",
       Changed(cert, [](PublicKey& k) { k.cert->extensions.push_back(k.cert->extensions.front()); }),
       "ssh: invalid certificate extensions"},
      {"certificate without signature", Changed(cert, [](PublicKey& k) { k.cert->signature.clear(); }),
       "ssh: invalid certificate signature"},
      {"certificate signer malformed", Changed(cert, [](PublicKey& k) { k.cert->signatureKey.pop_back(); }),
       "ssh: invalid certificate signature key: ssh: short read"},
      // The authority's signature covers every field before it.
      {"certificate serial changed", Changed(cert, [](PublicKey& k) { ++k.cert->serial; }),
       "ssh: certificate signature does not verify"},
      {"certificate principal added", Changed(cert, [](PublicKey& k) { k.cert->principals.push_back("root"); }),
       "ssh: certificate signature does not verify"},
      {"certificate for another key", Changed(cert, [&](PublicKey& k) { k.key = ParsePublicKey(Blob(Line("ed25519-b")))->key; }),
       "ssh: certificate signature does not verify"},
      {"rsa authority signature bytes changed",
       Changed(Blob(Line("ed25519-rsa-ca-cert")), [](PublicKey& k) { k.cert->signature.back() ^= 1; }),
       "ssh: certificate signature does not verify"},
      {"ecdsa authority signature bytes changed",
       Changed(Blob(Line("ed25519-ecdsa-ca-cert")), [](PublicKey& k) { k.cert->validBefore -= 1; }),
       "ssh: certificate signature does not verify"},
      {"dsa authority signature bytes changed",
       Changed(Blob(Line("ed25519-dsa-ca-cert")), [](PublicKey& k) { k.cert->keyID += "x"; }),
       "ssh: certificate signature does not verify"},
      {"rsa authority signature under another digest",
       Changed(Blob(Line("ed25519-rsa-ca-cert")), [](PublicKey& k) {
         // Keeps the signature bytes and changes only the format name. The blob stays well formed
         // and still fits an RSA key, but the bytes were made over a SHA-512 digest and cannot
         // verify with SHA-256.
         std::string sig;
         wire::Reader r(k.cert->signature);
         std::string_view format, bytes;
         r.String(format);
         r.String(bytes);
         wire::PutString(sig, "rsa-sha2-256");
         wire::PutString(sig, bytes);
         // Assigned last, because `bytes` is a view read from the old signature.
         k.cert->signature = sig;
       }),
       "ssh: certificate signature does not verify"},
      {"signature algorithm of another key type",
       Changed(cert, [](PublicKey& k) {
         // Well formed, so it passes the shape test, but an RSA format cannot belong to the
         // Ed25519 authority. The 64 filler bytes do not matter: the expected message is about the
         // algorithm, not a failed verification.
         std::string sig;
         wire::PutString(sig, "rsa-sha2-512");
         wire::PutString(sig, std::string(64, 'x'));
         k.cert->signature = sig;
       }),
       "ssh: certificate signature algorithm does not fit its signing key"},
  };
  for (const auto& c : cases) {
    auto got = ParsePublicKey(c.blob);
    ASSERT_FALSE(got) << c.name;
    // Comparing the full text makes a case fail when the blob is refused for some other reason.
    EXPECT_EQ(got.error().text(), c.error) << c.name;
  }
}

// Returns the raw 32 digest bytes, not hex, since they go straight into the signed message.
std::string Sha256(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(out), n);
}

// Builds by hand a certificate whose authority is a security key, then shows that it parses and
// that the flags and counter are covered by the signature.
TEST_F(SSHKeyTest, CertificatesSignedByASecurityKeyAuthority) {
  // An Ed25519 key of our own stands in for the token and signs what a token
  // signs: the application's hash, flags, counter and the data's hash.
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  // Must start as null: EVP_PKEY_keygen then allocates the key, which the test frees once it has
  // signed.
  EVP_PKEY* token = nullptr;
  ASSERT_TRUE(kctx && EVP_PKEY_keygen_init(kctx) == 1 && EVP_PKEY_keygen(kctx, &token) == 1);
  EVP_PKEY_CTX_free(kctx);
  std::string pk(32, '\0');
  // Passes the buffer's size in and receives the number of bytes written.
  size_t pkLen = pk.size();
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(token, reinterpret_cast<unsigned char*>(pk.data()), &pkLen), 1);
  std::string authority;
  wire::PutString(authority, "sk-ssh-ed25519@openssh.com");
  wire::PutString(authority, pk);
  wire::PutString(authority, "ssh:");

  // Starts from a real certificate and swaps the authority before the signed part is computed,
  // since the signing key is itself among the signed fields.
  PublicKey cert = *ParsePublicKey(Blob(Line("ed25519-cert")));
  cert.cert->signatureKey = authority;
  const std::string full = cert.Marshal();
  // The signature still in place is the old one, used only to find where it begins. The cut is the
  // same as in ParsePublicKey, and what precedes it does not depend on the signature.
  const std::string signedData = full.substr(0, full.size() - 4 - cert.cert->signature.size());
  // Hashes the same application string that stands in `authority`. The whole message is 32 + 1 + 4
  // + 32 = 69 bytes: application hash, flags, counter and data hash.
  std::string message = Sha256("ssh:");
  wire::PutByte(message, 0x01);
  wire::PutUint32(message, 7);
  message += Sha256(signedData);
  std::string sig(64, '\0');
  size_t sigLen = sig.size();
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // No digest is named because Ed25519 does its own hashing and signs the message in a single
  // call.
  ASSERT_TRUE(EVP_DigestSignInit(md, nullptr, nullptr, nullptr, token) == 1 &&
              EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &sigLen,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1);
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(token);
  std::string blob;
  wire::PutString(blob, "sk-ssh-ed25519@openssh.com");
  wire::PutString(blob, sig);
  // Flags and counter follow the signature bytes with the values that were signed; the verifier
  // needs them to rebuild the message.
  wire::PutByte(blob, 0x01);
  wire::PutUint32(blob, 7);
  cert.cert->signature = blob;

  auto signedByToken = ParsePublicKey(cert.Marshal());
  ASSERT_TRUE(signedByToken) << signedByToken.error().text();
  // The round trip holds for a signature with these extra fields as well.
  EXPECT_EQ(signedByToken->Marshal(), cert.Marshal());
  // The counter and the flags are signed too.
  for (size_t from_end : {1, 5}) {
    PublicKey forged = cert;
    // The blob ends with one flags byte and a 4-byte counter, so 1 from the end is the counter's
    // lowest byte (7 becomes 6) and 5 from the end is the flags byte (1 becomes 0).
    forged.cert->signature[forged.cert->signature.size() - from_end] ^= 1;
    auto refused = ParsePublicKey(forged.Marshal());
    ASSERT_FALSE(refused) << from_end;
    EXPECT_EQ(refused.error().text(), "ssh: certificate signature does not verify");
  }
}

// Pins the message for each way a single line can fail, from an empty line to a blob that does not
// match its label.
TEST_F(SSHKeyTest, MalformedLinesSayWhy) {
  const std::string ed64 = Word(Line("ed25519"), 1);
  // A first word that is no key type is taken as options, so "garbage words here" is refused for
  // "words". In the last case the decoded bytes begin with the text "ssh-", which read as a 4-byte
  // length is about 1.9 billion, far more than the data that follows.
  struct {
    std::string line;
    const char* error;
  } cases[] = {
      {"", "ssh: no key found"},
      {"   # a comment", "ssh: no key found"},
      {"ssh-ed25519", "ssh: missing key data"},
      {"ssh-ed25519 !!notbase64!!", "ssh: key data is not base64: illegal base64 data at input byte 0"},
      {"ssh-rsa " + ed64 + " c", "ssh: key type ssh-ed25519 does not match the line's ssh-rsa"},
      {"garbage words here", "ssh: unknown key type \"words\""},
      {"command=\"unterminated ssh-ed25519 " + ed64, "ssh: unterminated quoted option"},
      {"no-pty,,no-agent-forwarding ssh-ed25519 " + ed64, "ssh: empty option"},
      {"no-pty", "ssh: missing key after the options"},
      // The key text of a line is the base64 of the wire form, not the line.
      {"ssh-ed25519 " + Base64Encode(Line("ed25519")), "ssh: short read"},
  };
  for (const auto& c : cases) {
    auto got = ParseAuthorizedKeyLine(c.line);
    ASSERT_FALSE(got) << c.line;
    EXPECT_EQ(got.error().text(), c.error) << c.line;
  }
}

// Contrasts the two ways of reading a whole text: NextAuthorizedKey skips lines that hold no key,
// while ParseAuthorizedKeys stops at the first bad one.
TEST_F(SSHKeyTest, AuthorizedKeysTextWithOptionsCommentsAndGarbage) {
  const std::string rsa = Line("rsa"), ed = Line("ed25519");
  // The quoted values contain escaped quotes, a space and commas, none of which may end an option;
  // three options are expected, with their quotes and escapes kept.
  const std::string options = R"(command="echo \"a, b\"",no-pty,from="10.0.0.1,192.168.0.0/16")";
  // Mixes CRLF and LF endings, a blank line, a tab after the options and extra spaces around the
  // comment.
  const std::string text = "# my keys\r\n\r\n  garbage line\r\n" + options + "\t" + Word(ed, 0) + " " + Word(ed, 1) +
                           "  alice at host \r\n" + rsa + "\n";

  auto first = NextAuthorizedKey(text);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->key.key.Marshal(), Blob(ed));
  EXPECT_EQ(first->key.options,
            (std::vector<std::string>{R"(command="echo \"a, b\"")", "no-pty", R"(from="10.0.0.1,192.168.0.0/16")"}));
  // Outer spaces and the line ending are gone, while the spaces between the words stay.
  EXPECT_EQ(first->key.comment, "alice at host");
  // `rest` is the text after the line just read, so passing it back in moves on to the next key.
  auto second = NextAuthorizedKey(first->rest);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->key.key.Marshal(), Blob(rsa));
  EXPECT_EQ(second->key.comment, "rsa@test");
  auto none = NextAuthorizedKey(second->rest);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "ssh: no key found");

  // The strict reading names the first line that is no key.
  auto strict = ParseAuthorizedKeys(text);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().text(), "line 3: ssh: unknown key type \"line\"");
  // Has no newline at the end, so the last key must be found without one.
  const std::string clean = "# my keys\n" + ed + "\n\n" + rsa;
  auto both = ParseAuthorizedKeys(clean);
  ASSERT_TRUE(both) << both.error().text();
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[1].key.Marshal(), Blob(rsa));
  // A text without any key is an error and not an empty list, even when its lines are all blank or
  // comments.
  for (const char* empty : {"", "# nothing\n\n   \n"}) {
    auto got = ParseAuthorizedKeys(empty);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "ssh: no key found");
  }
}

// Checks that decoding reverses encoding and that other spellings of the same data are refused at
// the right offset.
TEST(SSHKeyBase64Test, StrictStandardPaddedForm) {
  // Lengths 0 to 4 cover all three padding cases (none, one and two signs), and the last value
  // adds a zero byte and a byte above 0x7f.
  for (const std::string& plain : std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\0\xff\x10", 3)}) {
    auto back = Base64Decode(Base64Encode(plain));
    ASSERT_TRUE(back) << plain;
    EXPECT_EQ(*back, plain);
  }
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  // In "Zm9=" the '9' stands for 61, binary 111101, whose low two bits lie beyond the second byte
  // and must be zero; '8' is 60, 111100, and is the accepted spelling. "Zm8" lacks its padding, so
  // the error is at its end, offset 3. "Zm-8" uses a character of the URL alphabet.
  struct {
    const char* text;
    const char* error;
  } bad[] = {
      {"Zm8", "illegal base64 data at input byte 3"},
      {"Zm9=", "illegal base64 data at input byte 2"},  // stray bits under the padding
      {"Zm=v", "illegal base64 data at input byte 2"},
      {"Zm 8=", "illegal base64 data at input byte 2"},
      {"Zm-8", "illegal base64 data at input byte 2"},
  };
  for (const auto& c : bad) {
    auto got = Base64Decode(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().text(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace orvane::sshkey::sshkey_test

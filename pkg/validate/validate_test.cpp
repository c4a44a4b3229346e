/*
 * Pins the validation rules to the exact texts they produce for messages of a test schema, so a
 * changed word, separator or order of violations fails a test. A helper turns a result into its
 * error text, or into an empty string on success, which lets one comparison cover both outcomes.
 * Where joined text cannot show the structure, tests read the payloads instead and follow causes
 * down the nesting. The rest feed deep trees, long texts and large lists to the same two entry
 * points, and check the field name conversion on its own.
 */
#include "pkg/validate/validate.h"

#include <gtest/gtest.h>

#include "pkg/validate/testdata/validate_test.pb.h"

namespace orvane::validate::validate_test {
namespace {

namespace t = ::validatetest;

std::string Text(const Result<void>& r) { return r ? "" : r.error().text(); }

// With a single violation the two modes must read alike; the SMTP request breaks four rules and
// shows where they part. Collecting mode joins all four with "; ", while first-violation mode
// stops at Host, the first field declared.
TEST(Validate, ExampleTextsInBothModes) {
  t::CreateRoleRequest create;
  EXPECT_EQ(Text(ValidateAll(&create)),
            "invalid CreateRoleRequest.Name: value length must be between 1 and 63 runes, inclusive");
  EXPECT_EQ(Text(Validate(&create)),
            "invalid CreateRoleRequest.Name: value length must be between 1 and 63 runes, inclusive");
  t::CheckRoleNameRequest check;
  EXPECT_EQ(Text(Validate(&check)), "invalid CheckRoleNameRequest.Name: value length must be at least 1 runes");

  t::SmtpConnTestRequest smtp;
  EXPECT_EQ(Text(ValidateAll(&smtp)),
            "invalid SmtpConnTestRequest.Host: value must be a valid hostname, or ip address; "
            "invalid SmtpConnTestRequest.Port: value must be greater than 0; "
            "invalid SmtpConnTestRequest.From: value must be a valid email address | caused by: mail: no address; "
            "invalid SmtpConnTestRequest.To: value must be a valid email address | caused by: mail: no address");
  EXPECT_EQ(Text(Validate(&smtp)), "invalid SmtpConnTestRequest.Host: value must be a valid hostname, or ip address");
}

TEST(Validate, RuleTable) {
  struct Case {
    std::string name;
    std::function<void(google::protobuf::Message**)> build;
    std::string want;  // ValidateAll text; empty when valid
  };
  // Static, so the lambdas can use the messages without capturing them and the pointers they hand
  // out stay valid after they return. The cases share these objects, which is why each builder
  // clears its message before setting fields.
  static t::CreateRoleRequest create;
  static t::ListUsersRequest users;
  static t::ListGroupRolesRequest groups;
  static t::ListUsersSSHPublicKeysRequest keys;
  static t::UpdateUserRequest update;
  static t::SmtpConnTestRequest smtp;
  // The inner lambda copies `name`, because the parameter is gone by the time the case runs.
  auto role = [](std::string name) {
    return [name](google::protobuf::Message** m) {
      create.Clear();
      create.set_name(name);
      *m = &create;
    };
  };
  // 63 characters of three bytes each, 189 bytes in all: the text passes a limit of 63 only if
  // code points are counted rather than bytes.
  std::string three_byte_63;
  for (int i = 0; i < 63; ++i) three_byte_63 += "\xe5\x90\x8d";
  std::vector<Case> cases = {
      {"63 code points pass", role(std::string(63, 'a')), ""},
      {"64 code points fail", role(std::string(64, 'a')),
       "invalid CreateRoleRequest.Name: value length must be between 1 and 63 runes, inclusive"},
      {"63 three-byte characters pass", role(three_byte_63), ""},
      {"one blank passes", role(" "), ""},
      {"invalid bytes count one each", role(std::string(63, '\xff')), ""},
      {"page range",
       [](google::protobuf::Message** m) {
         users.Clear();
         // Each value lies one step outside its limit, 0 against a minimum of 1 and 1001 against a
         // maximum of 1000, and both must be reported.
         users.set_page_size(0);
         users.set_page(1001);
         *m = &users;
       },
       "invalid ListUsersRequest.PageSize: value must be greater than or equal to 1; "
       "invalid ListUsersRequest.Page: value must be inside range [0, 1000]"},
      {"in list with empty member",
       [](google::protobuf::Message** m) {
         groups.Clear();
         // The allowed list ends in an empty string, which is why the expected text has a blank
         // before the closing bracket. Cn is given its required value to keep it out of the
         // result.
         groups.set_type("admin");
         groups.set_cn("cn");
         *m = &groups;
       },
       "invalid ListGroupRolesRequest.Type: value must be in list [system custom ]"},
      {"const",
       [](google::protobuf::Message** m) {
         groups.Clear();
         // Type stays unset here and passes, since the empty string is a member of its list; only
         // Cn is reported.
         groups.set_cn("x");
         *m = &groups;
       },
       "invalid ListGroupRolesRequest.Cn: value must equal cn"},
      {"repeated count then every element",
       [](google::protobuf::Message** m) {
         // An empty list breaks the count rule, and with no elements there is nothing further to
         // report.
         keys.Clear();
         *m = &keys;
       },
       "invalid ListUsersSSHPublicKeysRequest.UserIds: value must contain between 1 and 1000 items, inclusive"},
      {"uuid elements with cause",
       [](google::protobuf::Message** m) {
         keys.Clear();
         // The first id is well formed, so the violation must carry index 1: elements are numbered
         // from zero.
         keys.add_user_ids("0b6d7c5e-3a7e-4c4f-9d0f-2b8a3a8f1c11");
         keys.add_user_ids("nope");
         *m = &keys;
       },
       "invalid ListUsersSSHPublicKeysRequest.UserIds[1]: value must be a valid UUID | caused by: invalid uuid format"},
      {"ignore empty email",
       [](google::protobuf::Message** m) {
         // An empty string is not an email address, so this passes only because the rule is
         // skipped for an empty value.
         update.Clear();
         *m = &update;
       },
       ""},
      {"email local part too long",
       [](google::protobuf::Message** m) {
         update.Clear();
         // 65 characters before the '@' is one over the limit of 64, and the 256 below is one over
         // 255. The email's cause comes before the "; ", so the description's violation follows it
         // as a separate entry.
         update.set_email(std::string(65, 'a') + "@example.com");
         update.set_description(std::string(256, 'd'));
         *m = &update;
       },
       "invalid UpdateUserRequest.Email: value must be a valid email address | caused by: email address local phrase "
       "cannot exceed 64 characters; invalid UpdateUserRequest.Description: value length must be at most 255 runes"},
      {"valid smtp with ip, capitals, trailing dot and display name",
       [](google::protobuf::Message** m) {
         smtp.Clear();
         smtp.set_host("Mail.Example.COM.");
         smtp.set_port(25);
         smtp.set_from("Sender Name <from@example.com>");
         smtp.set_to("to@example.com");
         *m = &smtp;
       },
       ""},
      {"host underscore and domain hyphen",
       [](google::protobuf::Message** m) {
         smtp.Clear();
         smtp.set_host("bad_host");
         smtp.set_port(-1);
         // A well-formed sender among three bad fields: From must be missing from the expected
         // text, which goes from Port straight to To.
         smtp.set_from("a@b.c");
         smtp.set_to("x@-example.com");
         *m = &smtp;
       },
       "invalid SmtpConnTestRequest.Host: value must be a valid hostname, or ip address; "
       "invalid SmtpConnTestRequest.Port: value must be greater than 0; "
       "invalid SmtpConnTestRequest.To: value must be a valid email address | caused by: hostname parts cannot begin "
       "with hyphens"},
  };
  for (const auto& c : cases) {
    // Starts null, and a null message is valid, so a builder that forgot to set it would let a
    // case expecting "" pass without testing anything.
    google::protobuf::Message* m = nullptr;
    c.build(&m);
    EXPECT_EQ(Text(ValidateAll(m)), c.want) << c.name;
  }
  // Addresses of both IP families are accepted as hosts, and so is a single label of 63
  // characters, the longest allowed.
  for (const std::string& host : std::vector<std::string>{"10.0.0.1", "::1", "fe80::1", std::string(63, 'a')}) {
    smtp.Clear();
    smtp.set_host(host);
    smtp.set_port(1);
    smtp.set_from("a@b.c");
    smtp.set_to("a@b.c");
    EXPECT_TRUE(ValidateAll(&smtp)) << host << ": " << Text(ValidateAll(&smtp));
  }
  // The other fields keep their valid values from the loop's last round, so the 64th character is
  // the only reason to fail.
  smtp.set_host(std::string(64, 'a'));
  EXPECT_FALSE(ValidateAll(&smtp));
}

TEST(Validate, ErrorObjects) {
  t::CreateRoleRequest req;
  // The three empty elements add no violation of their own, so the list of errors holds just the
  // missing name.
  req.add_perms();
  req.add_perms();
  req.add_perms();
  auto all = ValidateAll(&req);
  ASSERT_FALSE(all);
  const MultiError* multi = all.error().payload<MultiError>();
  ASSERT_NE(multi, nullptr);
  ASSERT_EQ(multi->AllErrors().size(), 1u);
  const ValidationError* only = multi->AllErrors()[0].payload<ValidationError>();
  ASSERT_NE(only, nullptr);
  EXPECT_EQ(only->Field(), "Name");
  EXPECT_EQ(only->Cause(), nullptr);
  EXPECT_FALSE(only->Key());
  // With one entry there is no separator, so the joined text equals that entry's text.
  EXPECT_EQ(multi->Error(), only->Error());
  EXPECT_EQ(multi->ErrorName(), "CreateRoleRequestMultiError");

  auto first = Validate(&req);
  ASSERT_FALSE(first);
  // The payload type tells the modes apart: first-violation mode returns the bare record, not a
  // list of one.
  EXPECT_EQ(first.error().payload<MultiError>(), nullptr);
  ASSERT_NE(first.error().payload<ValidationError>(), nullptr);
  EXPECT_EQ(first.error().payload<ValidationError>()->ErrorName(), "CreateRoleRequestValidationError");

  EXPECT_TRUE(Validate(nullptr));
  EXPECT_TRUE(ValidateAll(nullptr));
}

TEST(Validate, EmbeddedMessagesChainCauses) {
  t::Outer outer;
  outer.set_resource_type("ab");
  // 9 is outside the open range (1, 5). Inner's own name is valid, so the failure comes from two
  // levels down and the expected text has two causes in a row.
  outer.mutable_inner()->mutable_deep()->set_n(9);
  outer.mutable_inner()->set_name("ok");
  outer.add_items()->set_name("x");
  outer.add_items();  // empty name
  (*outer.mutable_values())["b"];
  (*outer.mutable_values())["a"].set_name("fine");
  EXPECT_EQ(Text(ValidateAll(&outer)),
            "invalid Outer.Inner: embedded message failed validation | caused by: invalid Inner.Deep: embedded message "
            "failed validation | caused by: invalid Inner_Deep.N: value must be inside range (1, 5); "
            "invalid Outer.Items[1]: embedded message failed validation | caused by: invalid Inner.Name: value length "
            "must be at least 1 runes; "
            "invalid Outer.Values[b]: embedded message failed validation | caused by: invalid Inner.Name: value length "
            "must be at least 1 runes");
  // Only the chain under Inner is returned; the failures in Items and Values come later and are
  // not reported.
  auto first = Validate(&outer);
  ASSERT_FALSE(first);
  const ValidationError* v = first.error().payload<ValidationError>();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Field(), "Inner");
  ASSERT_NE(v->Cause(), nullptr);
  EXPECT_NE(v->Cause()->payload<ValidationError>(), nullptr);  // first-violation mode nests records

  // In collect-all mode the cause is the nested message's list.
  auto all = ValidateAll(&outer);
  const MultiError* multi = all.error().payload<MultiError>();
  ASSERT_NE(multi, nullptr);
  const ValidationError* inner = multi->AllErrors()[0].payload<ValidationError>();
  ASSERT_NE(inner->Cause(), nullptr);
  EXPECT_NE(inner->Cause()->payload<MultiError>(), nullptr);
}

// A message of its own type is walked depth first, children in list order;
// a failure deep in the tree nests one cause per level.
TEST(Validate, RecursiveTreeNestsOneCausePerLevel) {
  // Names may have at most 3 runes. "r" and "ok" fit, an unset name passes too, and "long",
  // "deep!" and "last!" each fail at a different place in the tree.
  t::Node root;
  root.set_name("r");
  root.add_children()->set_name("ok");
  t::Node* second = root.add_children();
  second->set_name("long");
  second->add_children();
  second->add_children()->set_name("deep!");
  root.add_children()->set_name("last!");

  // The second child's own list: its name is declared before its children, so that violation comes
  // first, then the grandchild at index 1.
  const std::string second_all =
      "invalid Node.Name: value length must be at most 3 runes; "
      "invalid Node.Children[1]: embedded message failed validation | caused by: "
      "invalid Node.Name: value length must be at most 3 runes";
  EXPECT_EQ(Text(ValidateAll(&root)),
            "invalid Node.Children[1]: embedded message failed validation | caused by: " + second_all +
                "; invalid Node.Children[2]: embedded message failed validation | caused by: "
                "invalid Node.Name: value length must be at most 3 runes");
  // The first violation stops every level: the second child's own name.
  EXPECT_EQ(Text(Validate(&root)),
            "invalid Node.Children[1]: embedded message failed validation | caused by: "
            "invalid Node.Name: value length must be at most 3 runes");

  auto all = ValidateAll(&root);
  const MultiError* top = all.error().payload<MultiError>();
  ASSERT_NE(top, nullptr);
  // The full text reads as three entries joined by "; ", but the top level has only two. The
  // middle one belongs to the second child's list, which only the payloads can show.
  ASSERT_EQ(top->AllErrors().size(), 2u);
  const ValidationError* child = top->AllErrors()[0].payload<ValidationError>();
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->Field(), "Children[1]");
  ASSERT_NE(child->Cause(), nullptr);
  const MultiError* nested = child->Cause()->payload<MultiError>();
  ASSERT_NE(nested, nullptr);
  EXPECT_EQ(nested->AllErrors().size(), 2u);
  EXPECT_EQ(child->Cause()->text(), second_all);

  // Without a failure a deep tree passes.
  t::Node deep;
  t::Node* node = &deep;
  // `node` moves down one level each round and ends at the deepest message, 300 below the root.
  // The names on the way are empty and pass.
  for (int i = 0; i < 300; ++i) node = node->add_children();
  EXPECT_TRUE(ValidateAll(&deep));
  // Four runes, one too many, at the very bottom: the failure has to travel up through every level
  // to reach the root.
  node->set_name("four");
  EXPECT_FALSE(Validate(&deep));
}

// Patterns match in linear time (a nested repetition does not backtrack),
// uniqueness is tested in linear time, and a pattern that does not compile
// refuses every value rather than failing the call.
TEST(Validate, PatternAndUniqueRulesStayLinear) {
  t::PatternRequest req;
  // No clock is read here; a matcher that backtracked or a pairwise comparison of the tags would
  // show as a test that hardly ends.
  req.set_code(std::string(100 * 1024, 'a'));
  for (int i = 0; i < 100000; ++i) req.add_tags(std::to_string(i));
  EXPECT_EQ(Text(ValidateAll(&req)), "");

  // The final "b" spoils the match only after 100 KB of "a", the worst case for a backtracking
  // matcher with this pattern.
  req.set_code(std::string(100 * 1024, 'a') + "b");
  // Repeats the last tag the loop added, so the duplicate is met only after 100000 distinct
  // values.
  req.add_tags("99999");
  req.set_bad("x");
  EXPECT_EQ(Text(ValidateAll(&req)),
            "invalid PatternRequest.Code: value does not match regex pattern \"^(a+)+$\"; "
            "invalid PatternRequest.Tags: repeated value must contain unique items; "
            "invalid PatternRequest.Bad: value does not match regex pattern \"(\"");
}

// Each rule kind on 100 KB of hostile text ends with its violation.
TEST(Validate, LongHostileFieldsEnd) {
  constexpr size_t kSize = 100 * 1024;
  for (std::string unit : {".", "a..", "\"", "\\", "\xe5\x90\x8d", "\xe2\x80\xa8", "a "}) {
    std::string text;
    while (text.size() < kSize) text += unit;
    t::SmtpConnTestRequest smtp;
    smtp.set_host(text);
    // A valid port keeps the expected count at exactly three: Host, From and To.
    smtp.set_port(25);
    smtp.set_from(text);
    // Puts the text inside angle brackets, so the form with a display name is covered as well as
    // the bare address in From.
    smtp.set_to("x <" + text + ">");
    auto all = ValidateAll(&smtp);
    ASSERT_FALSE(all) << unit;
    EXPECT_EQ(all.error().payload<MultiError>()->errors.size(), 3u) << unit;
    t::CreateRoleRequest role;
    role.set_name(text);
    EXPECT_FALSE(ValidateAll(&role)) << unit;
    t::ListUsersSSHPublicKeysRequest keys;
    // One element satisfies the count rule, so the refusal comes from the UUID check.
    keys.add_user_ids(text);
    EXPECT_FALSE(ValidateAll(&keys)) << unit;
  }
}

// An underscore before a lower-case letter is dropped and the letter raised. A leading underscore
// becomes "X", so "_x" gives "XX"; in "x__y" the first underscore has no letter after it and
// stays, giving "X_Y". A letter after a digit is raised too, as in "a1b".
TEST(Validate, GoCamelCaseFieldNames) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"name", "Name"}, {"resource_type", "ResourceType"}, {"qproduct_perms", "QproductPerms"},
               {"user_ids", "UserIds"}, {"ipv4_addr", "Ipv4Addr"}, {"a1b", "A1B"}, {"_x", "XX"}, {"x__y", "X_Y"}};
  for (const auto& c : cases) EXPECT_EQ(GoCamelCase(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orvane::validate::validate_test

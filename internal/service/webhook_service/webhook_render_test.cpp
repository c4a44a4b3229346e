// Rendering a webhook over event data: escaping per place (hostile values
// cannot change the URL's shape or the JSON's members), the printed forms,
// <no value>, the errors, form values and the content-type rule; and the
// JSON-text value of the records.
#include "internal/service/webhook_service/webhook_render.h"

#include <gtest/gtest.h>

#include "pkg/http/client.h"

namespace orvane::service::webhook_service {
namespace webhook_render_test {
namespace {

using domain::StringJSON;
using domain::Webhook;

// Only the URL, parameters and headers vary between tests; the defaults "{}" mean no parameters
// and no headers. SimpleRecordCopiesTheWebhook compares its record with the id, name, client and
// method fixed here, so changing one of them here means changing it there too.
Webhook Hook(std::string url, std::string params = "{}", std::string headers = "{}") {
  Webhook w;
  w.Id = 7;
  w.Name = "hook";
  w.ClientId = "client-a";
  w.ResourceType = "user";
  w.Action = "CREATE";
  w.Method = "POST";
  w.Url = std::move(url);
  // This constructor takes the text unchecked, unlike FromText, so a test can pass a template
  // whose output is not JSON, such as "[1,2" or "".
  w.RequestParameter = StringJSON(std::move(params));
  w.Headers = StringJSON(std::move(headers));
  return w;
}

nlohmann::json User() {
  // Each inner pair starts with a string, so the JSON library reads the outer list as an object;
  // {"a", "b"} is not a list of pairs and becomes an array. The kinds are mixed on purpose:
  // string, boolean, number, list and a zero, which must print as "0" and not count as missing.
  return {{"ID", "u-1"},       {"Name", "ann"},     {"Enabled", true},         {"Workspace", 3},
          {"Groups", {"a", "b"}}, {"CreatedAt", 0}, {"Description", "plain"}};
}

TEST(RenderTest, UrlValuesAreQueryEscapedSoTheyCannotReshapeTheUrl) {
  struct Case {
    const char* name;
    // Held as JSON rather than text so that one table can also carry a number and a list, which
    // the template engine prints before they are escaped.
    nlohmann::json value;
    const char* want;
  };
  const Case cases[] = {
      {"plain", "ann", "https://hooks.example.com/u?name=ann&x=1"},
      {"extra parameter", "a&admin=1", "https://hooks.example.com/u?name=a%26admin%3D1&x=1"},
      {"fragment", "a#frag", "https://hooks.example.com/u?name=a%23frag&x=1"},
      {"path and host", "@evil.example/../x", "https://hooks.example.com/u?name=%40evil.example%2F..%2Fx&x=1"},
      {"blank and line break", "a b\r\nHost: x", "https://hooks.example.com/u?name=a+b%0D%0AHost%3A+x&x=1"},
      {"number", 3, "https://hooks.example.com/u?name=3&x=1"},
      {"list", {"a", "b"}, "https://hooks.example.com/u?name=%5Ba+b%5D&x=1"},
  };
  for (const auto& c : cases) {
    // For "a&admin=1" the template first renders to ...?name=<mark 0>&x=1. The mark stands after
    // the '?', so its value goes through QueryEscape and comes out as a%26admin%3D1, leaving the
    // template's own "&x=1" as the only separator.
    auto url = ParseURL(Hook("https://hooks.example.com/u?name={{$$ .Name $$}}&x=1"), {{"Name", c.value}});
    // A failed ASSERT leaves the test at once, so the reads of *url below cannot touch a failed
    // result.
    ASSERT_TRUE(url) << c.name << ": " << url.error().text();
    EXPECT_EQ(*url, c.want) << c.name;
    // The URL still names the same host.
    auto parts = http::SplitURL(*url);
    ASSERT_TRUE(parts) << c.name;
    EXPECT_EQ(parts->host, "hooks.example.com") << c.name;
  }
  // A host placed by a value stays one label of the template's host: a
  // value that would reach past that label is refused.
  auto host = ParseURL(Hook("https://{{$$.Name$$}}.hooks.example.com/"), {{"Name", "evil.com/x?"}});
  // HostLabel stops at the '.' of "evil.com/x?". The '/' and '?' in the value do not end the
  // authority early, because its end is searched in the marked text, before values are put in.
  ASSERT_FALSE(host);
  auto label = ParseURL(Hook("https://{{$$.Name$$}}.hooks.example.com/"), {{"Name", "eu-west-1"}});
  ASSERT_TRUE(label) << label.error().text();
  EXPECT_EQ(*label, "https://eu-west-1.hooks.example.com/");
}

// A value keeps to the place the template gives it: one path segment (dot
// segments and values holding '/', as sent or once decoded, refused), one
// query or fragment component, one host label. A refusal names no value.
TEST(RenderTest, UrlValuesStayInTheirPlace) {
  const char* const kPath = "http://hooks.example.com/hook/{{$$.Name$$}}/tail";
  const char* const kQuery = "http://hooks.example.com/hook?u={{$$.Name$$}}&x=1";
  const char* const kFragment = "http://hooks.example.com/hook#{{$$.Name$$}}";
  const char* const kHost = "http://{{$$.Name$$}}.hooks.example.com/hook";
  struct Case {
    const char* tmpl;
    const char* value;
    const char* want;  // null: refused
  };
  const Case cases[] = {
      {kPath, "..", nullptr},
      {kPath, ".", nullptr},
      {kPath, "%2e%2e", nullptr},
      {kPath, "%2E", nullptr},
      {kPath, "%252e%252e", nullptr},
      {kPath, "a/b", nullptr},
      {kPath, "a%2Fb", nullptr},
      {kPath, "", nullptr},
      {kPath, "a\\b", "http://hooks.example.com/hook/a%5Cb/tail"},
      {kPath, "ann b?c#d", "http://hooks.example.com/hook/ann%20b%3Fc%23d/tail"},
      {kPath, "...", "http://hooks.example.com/hook/.../tail"},
      {kPath, "ann", "http://hooks.example.com/hook/ann/tail"},
      {"http://hooks.example.com/hook/pre-{{$$.Name$$}}", "..", nullptr},
      {kQuery, "..", "http://hooks.example.com/hook?u=..&x=1"},
      {kQuery, ".", "http://hooks.example.com/hook?u=.&x=1"},
      {kQuery, "%2e%2e", "http://hooks.example.com/hook?u=%252e%252e&x=1"},
      {kQuery, "a/b", "http://hooks.example.com/hook?u=a%2Fb&x=1"},
      {kQuery, "a\\b", "http://hooks.example.com/hook?u=a%5Cb&x=1"},
      {kFragment, "..", "http://hooks.example.com/hook#.."},
      {kFragment, "%2e%2e", "http://hooks.example.com/hook#%252e%252e"},
      {kFragment, "a/b", "http://hooks.example.com/hook#a%2Fb"},
      {kFragment, "a\\b", "http://hooks.example.com/hook#a%5Cb"},
      {kHost, "..", nullptr},
      {kHost, ".", nullptr},
      {kHost, "%2e%2e", nullptr},
      {kHost, "a/b", nullptr},
      {kHost, "a\\b", nullptr},
      {kHost, "evil.example:80@x", nullptr},
      {"http://hooks.example.com:{{$$.Name$$}}/hook", "8080", "http://hooks.example.com:8080/hook"},
      {"http://hooks.example.com:{{$$.Name$$}}/hook", "80@evil.example", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tmpl) + " with " + c.value);
    auto url = ParseURL(Hook(c.tmpl), {{"Name", c.value}});
    if (c.want == nullptr) {
      ASSERT_FALSE(url) << *url;
      // rfind with position 0 can match only at the start, so a result of 0 means the text begins
      // with this prefix.
      EXPECT_EQ(url.error().text().rfind("invalid webhook url: ", 0), 0u) << url.error().text();
      // Very short values are left out because they prove nothing: an empty string is found in
      // every text, and "." may occur in ordinary wording.
      if (std::string_view(c.value).size() > 2) {
        EXPECT_EQ(url.error().text().find(c.value), std::string::npos);
      }
      // A refused case has no URL to compare, and c.want is null, so the checks below must be
      // skipped.
      continue;
    }
    ASSERT_TRUE(url) << url.error().text();
    EXPECT_EQ(*url, c.want);
  }
  // The template's own text is taken as it is: only values are judged.
  auto own = ParseURL(Hook("http://hooks.example.com/a/../{{$$.Name$$}}"), {{"Name", "ann"}});
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, "http://hooks.example.com/a/../ann");
  // A template holding the bytes that stand in for values is refused.
  EXPECT_FALSE(ParseURL(Hook("http://hooks.example.com/\x1e" "0\x1f"), {{"Name", "ann"}}));
}

TEST(RenderTest, MissingKeysPrintNoValue) {
  auto url = ParseURL(Hook("http://h/x?id={{$$.Nope$$}}"), User());
  ASSERT_TRUE(url);
  // The placeholder text is escaped like a real value: in the query '<' and '>' become %3C and %3E
  // and the blank becomes '+'. In the JSON string below none of these characters needs escaping,
  // so it reads back unchanged.
  EXPECT_EQ(*url, "http://h/x?id=%3Cno+value%3E");
  auto params = GetRequestParameter(Hook("http://h/", R"({"id":"{{$$.Nope$$}}"})"), User());
  ASSERT_TRUE(params);
  EXPECT_EQ(params->at("id"), "<no value>");
}

TEST(RenderTest, ParameterValuesAreJsonEscapedSoTheyCannotAddMembers) {
  const std::string tmpl = R"({"name":"{{$$ .Name $$}}","id":"{{$$.ID$$}}"})";
  // The samples try to close the string with a quote, to do so with a backslash before the quote,
  // to insert raw control characters, to pass markup, and to end on a lone backslash that would
  // swallow the template's closing quote.
  const char* hostile[] = {
      R"(x","admin":true,"y":")",
      R"(x\",\"admin\":true})",
      "line\nbreak\ttab\x01",
      R"(</script><b>&amp;)",
      "\\",
  };
  for (const char* name : hostile) {
    auto params = GetRequestParameter(Hook("http://h/", tmpl), {{"Name", name}, {"ID", "u-1"}});
    ASSERT_TRUE(params) << name << ": " << params.error().text();
    EXPECT_EQ(params->size(), 2u) << params->dump();
    // Parsing undoes the escaping, so the value must come back byte for byte; a lone backslash is
    // written as two and read as one.
    EXPECT_EQ(params->at("name"), name);
    EXPECT_EQ(params->at("id"), "u-1");
  }
  // Other kinds print in their text form inside the string.
  auto params = GetRequestParameter(
      Hook("http://h/", R"({"e":"{{$$.Enabled$$}}","w":"{{$$.Workspace$$}}","g":"{{$$.Groups$$}}","t":"{{$$.CreatedAt$$}}"})"),
      User());
  ASSERT_TRUE(params);
  // The references stand inside quotes, so the boolean and the numbers arrive as strings: "3", not
  // 3.
  EXPECT_EQ(*params, nlohmann::json({{"e", "true"}, {"w", "3"}, {"g", "[a b]"}, {"t", "0"}}));
}

TEST(RenderTest, ParameterOutputMustBeAJsonObject) {
  // Two checks are covered: "" and "{\"a\":" fail in the parser, while "[1,2]", "\"text\"" and
  // "12" parse but are not objects. Both give the same prefix.
  for (const char* tmpl : {"", "[1,2]", "\"text\"", "{\"a\":", "12"}) {
    auto params = GetRequestParameter(Hook("http://h/", tmpl), User());
    ASSERT_FALSE(params) << tmpl;
    EXPECT_EQ(params.error().text().rfind("requestParameter cannot be formatted to json: ", 0), 0u)
        << params.error().text();
  }
  // A template error comes as the engine gives it, unwrapped.
  auto broken = GetRequestParameter(Hook("http://h/", R"({"a":"{{$$ .A")"), User());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text().rfind("template: eventdata:", 0), 0u) << broken.error().text();
  // ParseURL hands back the engine's error before any value is placed, so the prefix "invalid
  // webhook url: " is not added.
  auto url = ParseURL(Hook("http://h/{{$$ bad $$}}"), User());
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().text().rfind("template: eventdata:", 0), 0u);
}

TEST(RenderTest, FormValuesAndTheirEncoding) {
  auto params = nlohmann::json::parse(R"({"n":1234567,"s":"a b&c","f":0.00001,"b":true,"z":null,"l":[1,"x"],"o":{"k":2}})");
  FormValues form = ToFromValues(params);
  // The form prints numbers as floats, so this integer takes exponent form; the last check of this
  // test shows the JSON text of the same value keeping its digits.
  EXPECT_EQ(form.at("n"), std::vector<std::string>{"1.234567e+06"});
  EXPECT_EQ(form.at("f"), std::vector<std::string>{"1e-05"});
  EXPECT_EQ(form.at("b"), std::vector<std::string>{"true"});
  EXPECT_EQ(form.at("z"), std::vector<std::string>{"<nil>"});
  EXPECT_EQ(form.at("l"), std::vector<std::string>{"[1 x]"});
  EXPECT_EQ(form.at("o"), std::vector<std::string>{"map[k:2]"});
  // The order is fixed because FormValues is a sorted map. The '+' of 1.234567e+06 has to become
  // %2B, as a bare '+' would be read back as a blank.
  EXPECT_EQ(EncodeForm(form), "b=true&f=1e-05&l=%5B1+x%5D&n=1.234567e%2B06&o=map%5Bk%3A2%5D&s=a+b%26c&z=%3Cnil%3E");
  EXPECT_EQ(EncodeForm(ToFromValues(nlohmann::json::object())), "");
  // The JSON writer keeps the integer.
  EXPECT_EQ(domain::WebhookJsonText(params.at("n")), "1234567");
}

TEST(RenderTest, ContentTypeRuleAndHeaderNames) {
  EXPECT_EQ(GetContentType(Hook("", "{}", R"({"Content-Type":"application/json"})")), "application/json");
  EXPECT_EQ(GetContentType(Hook("", "{}", R"({"content-type":"text/plain"})")), "text/plain");
  // An empty "Content-Type" does not count as set, so the lower-case spelling is tried next.
  EXPECT_EQ(GetContentType(Hook("", "{}", R"({"Content-Type":"","content-type":"a/b"})")), "a/b");
  EXPECT_EQ(GetContentType(Hook("", "{}", R"({"CONTENT-TYPE":"text/plain"})")), "");
  // The number makes StringMap return an empty map, so no header is found at all.
  EXPECT_EQ(GetContentType(Hook("", "{}", R"({"Content-Type":5})")), "");
  EXPECT_EQ(CanonicalHeaderName("x-TRACE-id"), "X-Trace-Id");
  EXPECT_EQ(CanonicalHeaderName("CONTENT-TYPE"), "Content-Type");
}

TEST(RenderTest, SimpleRecordCopiesTheWebhook) {
  Webhook w = Hook("http://h/{{$$.ID$$}}");
  auto r = NewSimpleWebhookRecord(w);
  EXPECT_EQ(r.ClientId, "client-a");
  EXPECT_EQ(r.WebhookId, 7);
  EXPECT_EQ(r.WebhookName, "hook");
  // The record keeps the template, not a rendered URL.
  EXPECT_EQ(r.Url, "http://h/{{$$.ID$$}}");
  EXPECT_EQ(r.Method, "POST");
  EXPECT_EQ(r.StatusCode, 0);
  EXPECT_FALSE(r.RequestedAt.IsZero());
  // Exact equality holds because the clock is read once and that value is used for each of the
  // times.
  EXPECT_EQ(r.RequestedAt, r.RespondedAt);
  EXPECT_TRUE(r.EventData.empty());
}

TEST(StringJSONTest, TextsValuesAndColumns) {
  EXPECT_EQ(StringJSON::FromText("")->text(), "{}");
  auto bad = StringJSON::FromText("abc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "StringJSON cannot be formatted to json: abc");
  EXPECT_EQ(StringJSON::FromValue(nlohmann::json{{"b", 1}, {"a", "<&>"}})->text(), R"({"a":"\u003c\u0026\u003e","b":1})");
  EXPECT_EQ(*StringJSON().Value(), "{}");
  // The constructor accepted this text; the failure shows only when Value is called.
  EXPECT_FALSE(StringJSON("{oops").Value());
  EXPECT_EQ(*StringJSON(R"({"a":1})").Value(), R"({"a":1})");
  // No value at all is an error, whereas the empty string on the next line reads as "{}".
  EXPECT_FALSE(StringJSON::Scan(std::nullopt));
  EXPECT_EQ(StringJSON::Scan(std::string())->text(), "{}");
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping and would
  // split the macro's arguments at the commas inside them.
  EXPECT_EQ(StringJSON(R"({"a":"x","b":"y"})").StringMap(), (std::map<std::string, std::string>{{"a", "x"}, {"b", "y"}}));
  // The map is all or nothing: in the last sample one null member also drops the readable "a".
  for (const char* unreadable : {R"({"a":1})", "[]", "nope", "", R"({"a":"x","b":null})"}) {
    EXPECT_TRUE(StringJSON(unreadable).StringMap().empty()) << unreadable;
  }
}

}  // namespace
}  // namespace webhook_render_test
}  // namespace orvane::service::webhook_service

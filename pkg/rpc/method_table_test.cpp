#include "pkg/rpc/method_table.h"

#include <gtest/gtest.h>

#include "pkg/rpc/call.h"
#include "pkg/rpc/testdata/echo.pb.h"

namespace orvane::rpc::method_table_test {
namespace {

MethodTable EchoTable(std::function<Result<rpctest::EchoResponse>(const Context&, const rpctest::EchoRequest&)> fn) {
  MethodTable t;
  auto ok = t.AddTyped<rpctest::EchoRequest, rpctest::EchoResponse>("/rpctest.Echo/Say", std::move(fn));
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().text());
  return t;
}

TEST(MethodTable, AddRefusesUnknownAndDuplicateMethods) {
  MethodTable t;
  auto handler = [](const Context&, const Message&) -> Result<MessagePtr> { return MessagePtr(); };
  EXPECT_FALSE(t.Add("/rpctest.Echo/Nope", handler));
  EXPECT_FALSE(t.Add("rpctest.Echo.Say", handler));
  EXPECT_TRUE(t.Add("/rpctest.Echo/Say", handler));
  EXPECT_FALSE(t.Add("/rpctest.Echo/Say", handler));
  ASSERT_NE(t.Find("/rpctest.Echo/Say"), nullptr);
  EXPECT_EQ(t.Find("/rpctest.Echo/Say")->request_prototype->GetDescriptor()->full_name(), "rpctest.EchoRequest");
  EXPECT_EQ(t.ServiceMethods("rpctest.Echo").size(), 1u);
}

TEST(MethodTable, ChainRunsOutermostFirstAndGuardCatchesExceptions) {
  std::vector<std::string> order;
  auto tracer = [&order](std::string name) -> UnaryInterceptor {
    return [&order, name](const Context& ctx, const Message& req, const UnaryServerInfo&, const UnaryHandler& next) {
      order.push_back(name + " in");
      auto r = next(ctx, req);
      order.push_back(name + " out");
      return r;
    };
  };
  MethodTable t = EchoTable([&order](const Context&, const rpctest::EchoRequest& req) -> Result<rpctest::EchoResponse> {
    order.push_back("handler");
    if (req.text() == "boom") throw std::runtime_error("handler exploded");
    rpctest::EchoResponse resp;
    resp.set_text(req.text());
    return resp;
  });
  const Method* m = t.Find("/rpctest.Echo/Say");
  std::vector<UnaryInterceptor> chain = {tracer("a"), tracer("b"), RecoveryInterceptor()};
  rpctest::EchoRequest req;
  req.set_text("hi");
  auto r = InvokeChain(chain, Context::Background(), req, {m->full_name, false}, m->handler);
  ASSERT_TRUE(r);
  EXPECT_EQ(static_cast<rpctest::EchoResponse&>(**r).text(), "hi");
  EXPECT_EQ(order, (std::vector<std::string>{"a in", "b in", "handler", "b out", "a out"}));

  req.set_text("boom");
  r = InvokeChain(chain, Context::Background(), req, {m->full_name, false}, m->handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(FromError(r.error()).code, Code::kInternal);
  EXPECT_EQ(FromError(r.error()).message, "handler exploded");
}

TEST(MethodTable, AuthorizationAsksForOutsideCallsOnly) {
  int asked = 0;
  std::string asked_method;
  auto permit = [&](const Context&, std::string_view method, const Metadata& md) -> Result<void> {
    ++asked;
    asked_method = method;
    if (md.First("authorization") == "Bearer good") return Ok();
    return Fail("no permission");
  };
  MethodTable t = EchoTable([](const Context&, const rpctest::EchoRequest&) -> Result<rpctest::EchoResponse> {
    return rpctest::EchoResponse();
  });
  const Method* m = t.Find("/rpctest.Echo/Say");
  std::vector<UnaryInterceptor> chain = {AuthorizationInterceptor(permit)};
  rpctest::EchoRequest req;

  Metadata good;
  good.Set("authorization", "Bearer good");
  auto call = std::make_shared<ServerCall>(m->full_name, "ipv4:10.0.0.1:1", false);
  auto r = InvokeChain(chain, WithServerCall(Context::Background(), call, good), req, {m->full_name, false}, m->handler);
  EXPECT_TRUE(r);
  EXPECT_EQ(asked_method, "/rpctest.Echo/Say");

  r = InvokeChain(chain, WithServerCall(Context::Background(), call, Metadata()), req, {m->full_name, false}, m->handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(FromError(r.error()).code, Code::kPermissionDenied);
  EXPECT_EQ(FromError(r.error()).message, "no permission");

  r = InvokeChain(chain, Context::Background(), req, {m->full_name, true}, m->handler);
  EXPECT_TRUE(r);
  EXPECT_EQ(asked, 2);
}

TEST(Status, CodesMapToHttp) {
  struct {
    Code code;
    int http;
    const char* name;
  } cases[] = {{Code::kOK, 200, "OK"},
               {Code::kInvalidArgument, 400, "InvalidArgument"},
               {Code::kUnauthenticated, 401, "Unauthenticated"},
               {Code::kPermissionDenied, 403, "PermissionDenied"},
               {Code::kNotFound, 404, "NotFound"},
               {Code::kAlreadyExists, 409, "AlreadyExists"},
               {Code::kResourceExhausted, 429, "ResourceExhausted"},
               {Code::kCanceled, 499, "Canceled"},
               {Code::kUnknown, 500, "Unknown"},
               {Code::kUnimplemented, 501, "Unimplemented"},
               {Code::kUnavailable, 503, "Unavailable"},
               {Code::kDeadlineExceeded, 504, "DeadlineExceeded"},
               {static_cast<Code>(42), 500, "Code(42)"}};
  for (const auto& c : cases) {
    EXPECT_EQ(HTTPStatusFromCode(c.code), c.http) << c.name;
    EXPECT_EQ(CodeName(c.code), c.name);
  }
  Error plain("plain failure");
  EXPECT_EQ(FromError(plain).code, Code::kUnknown);
  EXPECT_EQ(FromError(plain).message, "plain failure");
  Error wrapped("context", StatusError(Code::kNotFound, "gone"));
  EXPECT_EQ(FromError(wrapped).code, Code::kNotFound);
  EXPECT_EQ(StatusError(Code::kNotFound, "gone").text(), "rpc error: code = NotFound desc = gone");
}

}  // namespace
}  // namespace orvane::rpc::method_table_test

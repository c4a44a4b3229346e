// A method whose REST response is a google.api.HttpBody may write the body
// to the HTTP client as it is made instead of returning it whole, so that a
// large file never sits in memory. The gateway offers the stream in the
// call's context when the call runs in this process (in process, or through
// the server's in-process call path); a call over a gRPC connection has
// none, and the method then returns its body as usual.
#pragma once

#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/metadata.h"
#include "pkg/base/result.h"

namespace orvane::gateway {

class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Sends the head of a 200 response: `content_type` and the header metadata
  // `header` as response headers, the gateway's response options applied,
  // exactly as for a returned HttpBody (Content-Length aside: the body is
  // chunked). Fails, with nothing sent, when an option refuses the response
  // or the client is gone; the method then returns an error as usual.
  virtual Result<void> Start(std::string_view content_type, const Metadata& header) = 0;
  // Sends bytes of the body; false once the client is gone.
  virtual bool Write(std::string_view bytes) = 0;
  // Cuts a started body short (see http::ResponseWriter::Abort). Once the
  // stream has started, the method's result no longer changes the response:
  // an error it returns aborts it as well.
  virtual void Abort() = 0;
  virtual bool started() const = 0;
};

// The stream of the call `ctx` belongs to, or null.
BodyStream* BodyStreamOf(const Context& ctx);
// A child of `ctx` offering `stream`, which must outlive the call.
Context WithBodyStream(const Context& ctx, BodyStream* stream);

}  // namespace orvane::gateway

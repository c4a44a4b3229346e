/*
 * Takes a request through the middleware in the order added and then to the handler of the best
 * matching route. Serve starts the chain, each step hands the middleware a `next` that runs the
 * following step, and the last step calls Dispatch, which picks the route or answers 404. All of
 * it runs on the caller's stack, and the router itself is only read. FailureGuard is a middleware
 * that turns an exception from the steps after it into a report and, if possible, a 500.
 */
#include "pkg/rpc/http_router.h"

#include "pkg/base/gofmt.h"

namespace orvane::rpc {

void Router::Use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

void Router::Handle(std::string method, std::string path, http::Handler handler) {
  routes_.push_back(Route{std::move(method), std::move(path), false, std::move(handler)});
}

void Router::HandlePrefix(std::string method, std::string prefix, http::Handler handler) {
  routes_.push_back(Route{std::move(method), std::move(prefix), true, std::move(handler)});
}

// The view points into the request and must not outlive it. Without a '?' find gives npos, and
// substr returns the whole target.
std::string_view PathOf(const http::Request& request) {
  if (!request.path.empty()) return request.path;
  std::string_view t = request.target;
  return t.substr(0, t.find('?'));
}

void Router::Dispatch(const http::Request& request, http::ResponseWriter& writer) const {
  std::string_view path = PathOf(request);
  const Route* best = nullptr;
  for (const Route& r : routes_) {
    // A path registered for another method only is passed over too, and so ends in the 404.
    if (!r.method.empty() && r.method != request.method) continue;
    if (!r.prefix) {
      if (r.path == path) {
        // An exact match ends the search, even when a prefix route was found earlier; of two equal
        // exact routes the first added wins.
        best = &r;
        break;
      }
    } else if (path.starts_with(r.path) && (best == nullptr || (best->prefix && r.path.size() > best->path.size()))) {
      // Only a strictly longer prefix replaces the one found: for /apis/special/y, /apis/special/
      // (14 characters) beats /apis/ (6) in either order, and between equals the first added
      // stays.
      best = &r;
    }
  }
  if (best == nullptr) {
    writer.Reply(404, "text/plain; charset=utf-8", "404 page not found");
    return;
  }
  best->handler(request, writer);
}

namespace {

// One step of the middleware chain. The `next` handed to a middleware holds
// a single pointer to its step, so that it fits in the handler's own storage
// and a request through the chain allocates nothing for it.
struct ChainStep {
  const std::vector<Middleware>* middleware;
  size_t index;
  const Router* router;
  // Dispatch is private to Router, so Serve, a member, takes its address and passes it in.
  void (Router::*dispatch)(const http::Request&, http::ResponseWriter&) const;

  void Run(const http::Request& request, http::ResponseWriter& writer) const {
    if (index == middleware->size()) return (router->*dispatch)(request, writer);
    // This step lives on the stack and `next` only points to it, so a middleware must call `next`
    // before it returns and must not keep it for later.
    const ChainStep after{middleware, index + 1, router, dispatch};
    const ChainStep* step = &after;
    (*middleware)[index](request, writer,
                         http::Handler([step](const http::Request& r, http::ResponseWriter& w) { step->Run(r, w); }));
  }
};

}  // namespace

void Router::Serve(const http::Request& request, http::ResponseWriter& writer) const {
  ChainStep{&middleware_, 0, this, &Router::Dispatch}.Run(request, writer);
}

http::Handler Router::AsHandler() const {
  return [this](const http::Request& request, http::ResponseWriter& writer) { Serve(request, writer); };
}

namespace {

// Remembers whether a reply was started, so the guard never writes twice.
class TrackingWriter : public http::ResponseWriter {
 public:
  explicit TrackingWriter(http::ResponseWriter& inner) : inner_(inner) {}
  void Reply(int status, std::string_view content_type, std::string body) override {
    // Set before the call, so a reply that throws midway still counts as started.
    started_ = true;
    inner_.Reply(status, content_type, std::move(body));
  }
  void Reply(http::Response response) override {
    started_ = true;
    inner_.Reply(std::move(response));
  }
  bool WriteHeader(int status, const http::Headers& headers) override {
    started_ = true;
    return inner_.WriteHeader(status, headers);
  }
  bool Write(std::string_view chunk) override { return inner_.Write(chunk); }
  bool WriteTrailers(const http::Headers& trailers) override { return inner_.WriteTrailers(trailers); }
  void Abort() override { inner_.Abort(); }
  bool Stopping() const override { return inner_.Stopping(); }
  bool started() const { return started_; }

 private:
  http::ResponseWriter& inner_;
  bool started_ = false;
};

}  // namespace

Middleware FailureGuard(std::function<void(std::string_view)> report) {
  return [report = std::move(report)](const http::Request& request, http::ResponseWriter& writer, const http::Handler& next) {
    TrackingWriter tracking(writer);
    std::string what;
    try {
      next(request, tracking);
      return;
    } catch (const std::exception& e) {
      // Copied out, because the exception is gone once the catch block ends.
      what = e.what();
    } catch (...) {
      what = "unknown failure";
    }
    if (report) report(gofmt::Sprintf("panic recovered: %s %s: %s", request.method, request.target, what));
    // With a reply started or the writer stopping, the failure is reported but no 500 is written.
    if (!tracking.started() && !writer.Stopping()) writer.Reply(500, "", "");
  };
}

}  // namespace orvane::rpc

#include "pkg/base/context.h"

#include <mutex>

namespace orvane {

struct Context::Node {
  std::shared_ptr<const Node> parent;
  std::optional<Clock::time_point> deadline;  // nearest deadline of the chain
  // Cancellation: the nearest cancellable ancestor's source (shared by value).
  std::shared_ptr<std::stop_source> cancel;
  // Keeps the propagation from the parent's cancellation alive.
  std::shared_ptr<std::stop_callback<std::function<void()>>> link;
  const void* key = nullptr;  // none: the node carries no value
  std::any value;
};

Context Context::Background() {
  // Never destroyed: objects torn down at exit (a process-wide tracer's batch
  // processor, say) may still ask for the background context.
  // Handed out without a reference count: the node lives for the process,
  // and every call's context starts here, so a counted handle would have all
  // threads write to one counter.
  static const Node* root = new Node();
  return Context(std::shared_ptr<const Node>(std::shared_ptr<const Node>(), root));
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->deadline = node_->deadline && *node_->deadline < deadline ? *node_->deadline : deadline;
  n->cancel = node_->cancel;
  return Context(std::move(n));
}

std::pair<Context, Context::CancelFunc> Context::WithCancel() const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->deadline = node_->deadline;
  n->cancel = std::make_shared<std::stop_source>();
  if (node_->cancel) {
    std::weak_ptr<std::stop_source> child = n->cancel;
    n->link = std::make_shared<std::stop_callback<std::function<void()>>>(
        node_->cancel->get_token(), std::function<void()>([child] {
          if (auto c = child.lock()) c->request_stop();
        }));
  }
  auto source = n->cancel;
  return {Context(std::move(n)), [source] { source->request_stop(); }};
}

Context Context::WithAnyValue(const void* key, std::any value) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->deadline = node_->deadline;
  n->cancel = node_->cancel;
  n->key = key;
  n->value = std::move(value);
  return Context(std::move(n));
}

const std::any* Context::FindValue(const void* key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return node_->deadline; }

bool Context::Done() const {
  if (node_->cancel && node_->cancel->stop_requested()) return true;
  return node_->deadline && Clock::now() >= *node_->deadline;
}

Error Context::Err() const {
  if (node_->cancel && node_->cancel->stop_requested()) return Canceled();
  if (node_->deadline && Clock::now() >= *node_->deadline) return DeadlineExceeded();
  return Error();
}

std::stop_token Context::stop_token() const {
  return node_->cancel ? node_->cancel->get_token() : std::stop_token();
}

const Error& Context::Canceled() {
  static const Error* e = new Error("context canceled");
  return *e;
}

const Error& Context::DeadlineExceeded() {
  static const Error* e = new Error("context deadline exceeded");
  return *e;
}

}  // namespace orvane

// The snapshot refresh of the authorizer: three capacity-1 signal queues
// (roles, folders, workspaces), the informer event handlers that signal them
// without waiting, and one task per queue that rebuilds its snapshot.
//
// A signal that finds its queue full is dropped; one that arrives while its
// task is building stays queued, so the task builds once more when the
// current build ends. Any burst of events thus costs at most one build beyond
// the one running, and every event is followed by a complete build that
// started after it.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "api/crd/client/informers/externalversions/factory.h"
#include "pkg/base/signal_queue.h"

namespace orvane::repository {

// The three queues and their tasks. The queues are shared with the informer
// handlers, which may outlive the tasks; a signal after Stop is harmless.
class AuthzCacheRefresher {
 public:
  using Build = std::function<void(std::stop_token)>;

  AuthzCacheRefresher();
  ~AuthzCacheRefresher();  // Stop()
  AuthzCacheRefresher(const AuthzCacheRefresher&) = delete;
  AuthzCacheRefresher& operator=(const AuthzCacheRefresher&) = delete;

  // Starts one task per queue, each running its build once per signal taken
  // (the build gets the task's stop token). Call once.
  void Start(Build roles, Build folders, Build workspaces);
  // Asks the tasks to end and waits for them; a build in progress finishes
  // first (its stop token is requested, so it may end early).
  void Stop();

  void notifyRoles() { roleNotifyChan_->notify(); }
  void notifyFolders() { folderNotifyChan_->notify(); }
  void notifyWorkspaces() { workspaceNotifyChan_->notify(); }

  // Registers the handlers (add, update, delete, each ignoring the object):
  // OrvaneRoles and MembersRoles signal the roles queue, FoldersAuthz and
  // FolderTree the folders queue, Workspace the workspaces queue.
  void RegisterHandlers(crd::client::informers::v1alpha1::Interface informers);

 private:
  std::shared_ptr<SignalQueue> roleNotifyChan_;
  std::shared_ptr<SignalQueue> folderNotifyChan_;
  std::shared_ptr<SignalQueue> workspaceNotifyChan_;
  std::jthread roleTask_;
  std::jthread folderTask_;
  std::jthread workspaceTask_;
};

}  // namespace orvane::repository

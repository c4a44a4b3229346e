/*
 * Turns informer events into rebuilds run on three background threads, one each for roles, folders
 * and workspaces. An event only signals its queue; the thread waiting on that queue then runs the
 * build given to Start. Stop, which the destructor also calls, ends the threads and waits for
 * them.
 */
#include "internal/authz/authz_cache_refresh.h"

#include <utility>

namespace orvane::repository {

namespace {

// Waits for a signal, builds, and waits again, until stopped.
std::jthread startTask(std::shared_ptr<SignalQueue> queue, AuthzCacheRefresher::Build build) {
  // Nothing is built until a first signal arrives. The build gets the stop token too, since Stop
  // has to wait for a build already running.
  return std::jthread([queue = std::move(queue), build = std::move(build)](std::stop_token stop) {
    while (queue->wait(stop)) build(stop);
  });
}

// Handlers that only signal: the object they receive is not looked at.
kube::ResourceEventHandler signalling(std::shared_ptr<SignalQueue> queue) {
  // Each callback shares ownership of the queue, so an informer that outlives the refresher still
  // signals a live object.
  kube::ResourceEventHandler h;
  h.on_add = [queue](const kube::ObjectPtr&, bool) { queue->notify(); };
  h.on_update = [queue](const kube::ObjectPtr&, const kube::ObjectPtr&) { queue->notify(); };
  h.on_delete = [queue](const kube::ObjectPtr&, bool) { queue->notify(); };
  return h;
}

}  // namespace

AuthzCacheRefresher::AuthzCacheRefresher()
    : roleNotifyChan_(std::make_shared<SignalQueue>()),
      folderNotifyChan_(std::make_shared<SignalQueue>()),
      workspaceNotifyChan_(std::make_shared<SignalQueue>()) {}

AuthzCacheRefresher::~AuthzCacheRefresher() { Stop(); }

void AuthzCacheRefresher::Start(Build roles, Build folders, Build workspaces) {
  roleTask_ = startTask(roleNotifyChan_, std::move(roles));
  folderTask_ = startTask(folderNotifyChan_, std::move(folders));
  workspaceTask_ = startTask(workspaceNotifyChan_, std::move(workspaces));
}

void AuthzCacheRefresher::Stop() {
  // All three are asked before any is joined, so they wind down side by side.
  for (auto* task : {&roleTask_, &folderTask_, &workspaceTask_}) task->request_stop();
  for (auto* task : {&roleTask_, &folderTask_, &workspaceTask_}) {
    // False before Start or after an earlier Stop, where join would throw.
    if (task->joinable()) task->join();
  }
}

void AuthzCacheRefresher::RegisterHandlers(crd::client::informers::v1alpha1::Interface informers) {
  informers.OrvaneRoleses().Informer()->AddEventHandler(signalling(roleNotifyChan_));
  informers.MembersRoleses().Informer()->AddEventHandler(signalling(roleNotifyChan_));
  informers.FoldersAuthzes().Informer()->AddEventHandler(signalling(folderNotifyChan_));
  informers.FolderTrees().Informer()->AddEventHandler(signalling(folderNotifyChan_));
  informers.Workspaces().Informer()->AddEventHandler(signalling(workspaceNotifyChan_));
}

}  // namespace orvane::repository

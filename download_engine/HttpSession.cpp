/*
 * Turns the system proxy settings into shared snapshots for the requests of one download. A caller
 * of currentProxies takes its own reference to the manager, which rereads the system settings and
 * swaps its snapshot when they differ, and gets back a copy. The system is read before a mutex is
 * taken, so the locks cover little more than comparing and swapping pointers.
 */
#include "download_engine/HttpSession.h"

#include "download_engine/DleLog.h"
#include "download_engine/DownloadErrorHandler.h"

namespace hfq {
namespace {
constexpr const char* kNullPreferenceMessage = "Input preference is null";

bool sameProxySettings(const kps::platform::ProxySettings& a,
                       const kps::platform::ProxySettings& b) {
  return a.httpsProxy == b.httpsProxy && a.httpProxy == b.httpProxy && a.noProxy == b.noProxy;
}
}  // namespace

ProxyManager::ProxyManager() { obtainProxySettings(); }

void ProxyManager::obtainProxySettings() { proxyHasChanged(); }

void ProxyManager::proxyHasChanged() {
  auto fresh = std::make_shared<const kps::platform::ProxySettings>(
      kps::platform::readSystemProxySettings());
  DleLock lock(mutex_);
  dict_ = std::move(fresh);
}

std::shared_ptr<const kps::platform::ProxySettings> ProxyManager::gProxyDict() {
  // Stands in for the system's change notice: settings that differ from the held copy replace
  // it, so a request opened while a download runs uses the settings of that moment.
  kps::platform::ProxySettings now = kps::platform::readSystemProxySettings();
  DleLock lock(mutex_);
  // With equal settings the held snapshot stays, so repeated calls share one object instead of
  // allocating one for each request.
  if (!dict_ || !sameProxySettings(*dict_, now)) {
    dict_ = std::make_shared<const kps::platform::ProxySettings>(std::move(now));
  }
  return dict_;
}

bool HttpSession::init(DownloadFileInfo* info, DownloadErrorInfo* error) {
  if (info == nullptr) {
    if (error != nullptr) {
      error->code = kClientCodeInvalidInput;
      error->isRetryable = 1;
      error->message = kNullPreferenceMessage;
    }
    return false;
  }
  info_ = info;
  auto manager = std::make_shared<ProxyManager>();
  DleLock lock(mutex_);
  manager_ = std::move(manager);
  return true;
}

bool HttpSession::refresh() {
  auto manager = std::make_shared<ProxyManager>();
  // The new manager has already read the system settings here, so readers of the old one wait only
  // for the pointer swap.
  DleLock lock(mutex_);
  manager_ = std::move(manager);
  return true;
}

bool HttpSession::release() {
  std::shared_ptr<ProxyManager> old;
  {
    DleLock lock(mutex_);
    // The swap moves the reference out of the lock's scope; if it is the last one, the manager is
    // destroyed after the mutex is free.
    old.swap(manager_);
  }
  return true;
}

std::shared_ptr<ProxyManager> HttpSession::getProxyManager() const {
  DleLock lock(mutex_);
  return manager_;
}

kps::platform::ProxySettings HttpSession::currentProxies() const {
  const std::shared_ptr<ProxyManager> manager = getProxyManager();
  if (!manager) return kps::platform::ProxySettings();
  return *manager->gProxyDict();
}

}  // namespace hfq

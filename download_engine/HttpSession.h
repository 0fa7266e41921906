#pragma once
// ProxyManager and HttpSession: the system proxy settings that every HTTP exchange of one download
// goes through.
//
// A ProxyManager holds one immutable snapshot of the system proxy settings, read when it is made,
// again by proxyHasChanged, and whenever gProxyDict finds that the system settings changed. The
// HttpSession of a download holds one ProxyManager; refresh() replaces it with a new one, so
// requests opened afterwards use the settings of that moment (resume calls it). Readers take their
// own reference to the snapshot, so a refresh never frees settings a request is still using.
//
// Thread rule: any thread may call every operation; the session's pointer is guarded by its mutex.

#include <memory>

#include "download_engine/DleMutex.h"
#include "download_engine/DownloadFileInfo.h"
#include "framework/util/ThreadAnnotations.h"
#include "platform/ProxySettings.h"

namespace hfq {

class ProxyManager {
 public:
  ProxyManager();  // reads the current settings (obtainProxySettings)
  ProxyManager(const ProxyManager&) = delete;
  ProxyManager& operator=(const ProxyManager&) = delete;

  void obtainProxySettings();
  // Takes a fresh copy of the system settings.
  void proxyHasChanged();
  // The current snapshot, renewed first when the system settings changed; never null.
  std::shared_ptr<const kps::platform::ProxySettings> gProxyDict();

 private:
  mutable DleMutex mutex_;
  std::shared_ptr<const kps::platform::ProxySettings> dict_ KPS_GUARDED_BY(mutex_);
};

class HttpSession {
 public:
  HttpSession() = default;
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // A null info fills *error (-10, "Input preference is null", retryable) and answers false.
  // Otherwise keeps it and makes a ProxyManager.
  [[nodiscard]] bool init(DownloadFileInfo* info, DownloadErrorInfo* error);
  // Replaces the ProxyManager by a new one (settings of this moment); true.
  bool refresh();
  // Forgets the ProxyManager; true.
  bool release();
  // The held manager (null after release or before init).
  std::shared_ptr<ProxyManager> getProxyManager() const;
  // The settings requests use now (empty settings = direct when there is no manager).
  kps::platform::ProxySettings currentProxies() const;
  DownloadFileInfo* fileInfo() const { return info_; }

 private:
  DownloadFileInfo* info_ = nullptr;  // not owned; set by init before threads run
  mutable DleMutex mutex_;
  std::shared_ptr<ProxyManager> manager_ KPS_GUARDED_BY(mutex_);
};

}  // namespace hfq

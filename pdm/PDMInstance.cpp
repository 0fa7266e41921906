/*
 * Forwards each client call to the implementation object and returns its result code unchanged, so
 * behaviour and locking belong in PDMInstanceImpl.
 */
#include "pdm/PDMInstance.h"

#include "pdm/PDMInstanceImpl.h"

namespace velmo::PackageDownloadManager {

// Constructor and destructor are defined here because unique_ptr needs the complete
// PDMInstanceImpl type to delete it, and the header only declares that class.
PDMInstance::PDMInstance() : impl_(std::make_unique<PDMInstanceImpl>()) {}
PDMInstance::~PDMInstance() { impl_.reset(); }

std::int32_t PDMInstance::init(const PDMInitData& data) { return impl_->init(data); }
std::int32_t PDMInstance::start() { return impl_->start(); }
std::int32_t PDMInstance::pause() { return impl_->pause(); }
std::int32_t PDMInstance::resume() { return impl_->resume(); }
std::int32_t PDMInstance::cancel() { return impl_->cancel(); }
std::int32_t PDMInstance::setPreferences(const hfq::DownloadPreferences& prefs) {
  return impl_->setPreferences(prefs);
}
std::int32_t PDMInstance::getStatus(PDMStatus& out) { return impl_->getStatus(out); }
std::int32_t PDMInstance::getLastError(PDMErrorInfo& out) { return impl_->getLastError(out); }

}  // namespace velmo::PackageDownloadManager

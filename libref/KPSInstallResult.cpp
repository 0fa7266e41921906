/*
 * Stores result parameters and reference lists for the process, turns the parameters into XML and
 * computes the progress figures for the client. Readers get copies made under a mutex and can loop
 * over them without holding it. The lists copy pointers only, so a copy does not keep a reference
 * alive. Progress reporting takes such a copy, adds up the bytes, blends in the download share and
 * ends in the client's callback.
 */
#include "libref/KPSInstallResult.h"

#include "core/XmlWriter.h"
#include "framework/util/StringUtils.h"
#include "libref/KPSLibraryRef.h"
#include "model/PackageSetInstallationInfo.h"

namespace kps {
namespace {

constexpr float kFullPercent = 100.0f;

// Divides in double because float cannot hold large byte counts exactly: 50 of 200 gives 25. The
// result is not capped, so done above total gives more than 100.
float percentOf(std::uint64_t done, std::uint64_t total) {
  if (total == 0) {
    return 0.0f;
  }
  return static_cast<float>(static_cast<double>(done) / static_cast<double>(total) *
                            static_cast<double>(kFullPercent));
}

}  // namespace

KPSInstallResult& KPSInstallResult::getInstance() {
  static KPSInstallResult instance;
  return instance;
}

void KPSInstallResult::setParam(const char* name, const char* value) {
  // Tested before the map access, because building a std::string from a null pointer is undefined.
  if (name == nullptr || value == nullptr) {
    return;
  }
  std::lock_guard<std::mutex> lock(paramsMutex_);
  params_[name] = value;
}

void KPSInstallResult::setParamInt(const char* name, int value) {
  if (name == nullptr) {
    return;
  }
  std::string text;
  (void)ruxe::StringUtils::fromInt(value, text);  // always true
  std::lock_guard<std::mutex> lock(paramsMutex_);
  params_[name] = text;
}

std::map<std::string, std::string> KPSInstallResult::params() const {
  std::lock_guard<std::mutex> lock(paramsMutex_);
  return params_;
}

std::vector<KPSLibraryRef*> KPSInstallResult::installingRefs() const {
  std::lock_guard<std::mutex> lock(refsMutex_);
  return installingRefs_;
}

std::vector<KPSLibraryRef*> KPSInstallResult::installedRefs() const {
  std::lock_guard<std::mutex> lock(refsMutex_);
  return installedRefs_;
}

void KPSInstallResult::setInstallingRefs(const std::vector<KPSLibraryRef*>& refs) {
  std::lock_guard<std::mutex> lock(refsMutex_);
  installingRefs_ = refs;
}

// Appends without looking for duplicates, whereas setInstallingRefs replaces its whole list.
void KPSInstallResult::addInstalledRef(KPSLibraryRef* ref) {
  std::lock_guard<std::mutex> lock(refsMutex_);
  installedRefs_.push_back(ref);
}

void KPSInstallResult::clearRefs() {
  std::lock_guard<std::mutex> lock(refsMutex_);
  // Only the pointers are dropped; the references themselves are not deleted here.
  installingRefs_.clear();
  installedRefs_.clear();
}

bool KPSInstallResult::toXML(std::string& out) const {
  XmlElement root("install_result");
  XmlElement& list = root.addChild("wqz_params");
  // The loop runs over a copy, so the mutex is already free while the XML is built. Without
  // parameters the list element has no children.
  for (const auto& param : params()) {
    list.addChild("param", param.second).addAttribute("name", param.first);
  }
  out = root.toDocument();
  return true;
}

int onInstallProgress(PackageSetInstallationInfo* set, std::uint32_t phase) {
  KPSInstallResult& result = KPSInstallResult::getInstance();
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  for (KPSLibraryRef* ref : result.installingRefs()) {
    if (ref != nullptr && ref->packageSet != nullptr) {
      // Summing bytes weights each set by its size: 100 of 100 and 0 of 300 give 25 percent, not
      // the 50 that averaging the two would give.
      total += ref->packageSet->totalBytes;
      done += ref->packageSet->doneBytes;
    }
  }
  const float installationPercent = percentOf(done, total);
  const float share = result.getDownloadShare();
  KPSProgressInfo info = {};
  // The download share counts as finished: with a share of 0.4 and the installation at 50 percent,
  // 40 + 0.6 * 50 gives 70.
  info.overallPercent = share * kFullPercent + (1.0f - share) * installationPercent;
  info.phase = phase;
  info.percent = installationPercent;
  // Points into the set's own name without copying, so the text is good only while the set and its
  // name stay unchanged.
  info.text = set != nullptr ? set->name.c_str() : "";
  info.itemPercent = set != nullptr ? percentOf(set->doneBytes, set->totalBytes) : 0.0f;
  info.failedUrl = "";
  if (result.clientCallback == nullptr) {
    return 0;
  }
  // No mutex is held here, so the callback may itself read or set the parameters.
  return result.clientCallback(&info);
}

}  // namespace kps

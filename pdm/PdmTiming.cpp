/*
 * Process-wide timing values and the UUID source are kept in function-local statics, created on
 * first use, which the accessors below read and replace.
 */
#include "pdm/PdmTiming.h"

#include <mutex>

#include "framework/util/StringUtils.h"
#include "framework/util/TimingRecord.h"

namespace velmo::PackageDownloadManager {
namespace {

ruxe::TimingRecord<PdmTimings>& store() {
  static ruxe::TimingRecord<PdmTimings> record;
  return record;
}

std::mutex& uuidMutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<bool(std::string&)>& uuidSource() {
  static std::function<bool(std::string&)> source;  // guarded by uuidMutex()
  return source;
}

}  // namespace

PdmTimings pdmTimings() { return store().get(); }
void setPdmTimingsForTesting(const PdmTimings& timings) { store().set(timings); }
void resetPdmTimingsForTesting() { store().set(PdmTimings{}); }

void setUuidSourceForTesting(std::function<bool(std::string&)> source) {
  std::lock_guard<std::mutex> lock(uuidMutex());
  uuidSource() = std::move(source);
}

bool makeUuid(std::string& out) {
  {
    std::lock_guard<std::mutex> lock(uuidMutex());
    // A replacement source runs with the mutex held, so it must not call makeUuid or
    // setUuidSourceForTesting itself: the mutex is not recursive. The framework's generator below
    // runs without it.
    if (uuidSource()) return uuidSource()(out);
  }
  return ruxe::StringUtils::createUUIDString(out);
}

}  // namespace velmo::PackageDownloadManager

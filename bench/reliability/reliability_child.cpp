// One update run for the reliability driver (reliability.cpp): reads an application description
// from a file and runs kps_startWorkflow on it in this process, under the root the environment
// names (KPS_ROOT). Each progress report is written to stdout as "<phase> <percent>" when it
// differs from the one before, and the end as "end <status>"; the exit code is the status.
//   kps_reliability_child <description file> [--short-waits]
// With --short-waits the fixed waits of the engine, the package download manager and the
// workflows are shortened through their timing records, so that a back-off or a Retry-After
// costs milliseconds; the code paths stay those of the shipped library. Not part of the tests.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "api/kps.h"
#include "download_engine/DleTimings.h"
#include "pdm/PdmTiming.h"
#include "workflows/WorkflowTimings.h"

namespace {

std::uint32_t gLastPhase = 0xffffffffu;
int gLastPercent = -2;

void writeLine(const std::string& line) {
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

int report(KPSProgressInfo* info) {
  const int percent = info->percent < 0.0f ? -1 : static_cast<int>(info->percent);
  if (info->phase != gLastPhase || percent != gLastPercent) {
    gLastPhase = info->phase;
    gLastPercent = percent;
    writeLine(std::to_string(info->phase) + " " + std::to_string(percent));
  }
  return 0;
}

void shortenWaits() {
  hfq::DleTimings engine;
  engine.managerTickMs = 2;
  engine.pausedExtraSleepMs = 5;
  engine.workerIdleSleepMs = 2;
  engine.readPassSleepMs = 0;
  engine.readSliceMs = 100;
  engine.readSlicesPerPass = 5;
  engine.rangeProbeWaitMs = 3000;
  engine.singleRequestRetryDelayMs = 1;
  engine.singleStreamNoDataMs = 3000;
  engine.hangIdleSeconds = 3;
  engine.createRetryDelaysMs[0] = engine.createRetryDelaysMs[1] = 1;
  for (auto& delay : engine.extendRetryDelaysMs) delay = 1;
  engine.fileOpenRetryMs = 1;
  engine.droppedConnectionWaitMs = 1;
  engine.closeStreamsSliceMs = 2;
  engine.terminatePollMs = 2;
  engine.transportTimeoutMs = 10000;
  engine.secondMs = 10;
  hfq::setDleTimingsForTesting(engine);
  velmo::PackageDownloadManager::PdmTimings manager;
  manager.managerTickMs = 2;
  manager.managerFirstWaitMs = 2;
  velmo::PackageDownloadManager::setPdmTimingsForTesting(manager);
  kps::WorkflowTimings workflow;
  workflow.downloadPollMs = 10;
  workflow.retryablePauseLimitMs = 5000;
  workflow.beforeInstallMs = 10;
  kps::setWorkflowTimingsForTesting(workflow);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <description file> [--short-waits]\n", argv[0]);
    return 2;
  }
  if (argc > 2 && std::strcmp(argv[2], "--short-waits") == 0) shortenWaits();
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string description = text.str();
  if (description.empty()) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }
  InstallationInfo info{};
  info.installationMode = 0;
  info.progressCallback = report;
  info.applicationInfo = description.c_str();
  std::uint64_t required = 0;
  const int status = kps_startWorkflow(&info, &required);
  writeLine("end " + std::to_string(status));
  return status & 0xff;
}

/*
 * Exercises the shared install result in three ways: parameters written as XML, progress passed to
 * a client callback, and reads racing with writes. The object outlives each test, so the first
 * test needs to run before anything has left parameters behind. The later tests register pointers
 * to local objects and therefore clear them before returning.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <libxml/parser.h>
#include <libxml/xpath.h>

#include <cmath>

#include "libref/KPSLibraryRef.h"
#include "model/PackageSetInstallationInfo.h"
#include "libref/KPSInstallResult.h"

namespace kps {
namespace {

// Attribute "name" and text of every param element, in document order.
std::vector<std::string> paramsOf(const std::string& xml) {
  // Parsing with libxml2 undoes the escaping, so callers compare the original text. Malformed XML
  // fails the test and yields an empty list.
  std::vector<std::string> out;
  xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "r.xml", "UTF-8", 0);
  if (doc == nullptr) {
    ADD_FAILURE() << "not well-formed: " << xml;
    return out;
  }
  xmlXPathContextPtr context = xmlXPathNewContext(doc);
  xmlXPathObjectPtr nodes =
      xmlXPathEvalExpression(BAD_CAST "/install_result/wqz_params/param", context);
  // libxml2 may leave nodesetval null when nothing matches.
  for (int i = 0; nodes->nodesetval != nullptr && i < nodes->nodesetval->nodeNr; ++i) {
    xmlNodePtr node = nodes->nodesetval->nodeTab[i];
    xmlChar* name = xmlGetProp(node, BAD_CAST "name");
    xmlChar* text = xmlNodeGetContent(node);
    out.push_back(std::string(reinterpret_cast<char*>(name)) + "=" + reinterpret_cast<char*>(text));
    // Both strings are copies that the caller owns; the XPath result below merely points into the
    // document, so it is freed before it.
    xmlFree(name);
    xmlFree(text);
  }
  xmlXPathFreeObject(nodes);
  xmlXPathFreeContext(context);
  xmlFreeDoc(doc);
  return out;
}

TEST(InstallResultTest, ParametersAreOrderedReplacedAndEscaped) {
  KPSInstallResult& result = KPSInstallResult::getInstance();
  std::string xml;
  ASSERT_TRUE(result.toXML(xml));
  EXPECT_TRUE(paramsOf(xml).empty());
  EXPECT_NE(std::string::npos, xml.find("<wqz_params/>"));

  result.setParamInt(kParamSubErrorCode, 49);
  result.setParam(kParamLockedFolder, "/first");
  result.setParam(kParamLockedFilesEmptyList, "API_FAILURE");
  result.setParam(kParamLockedFolder, "/A&B <C>");
  result.setParam(nullptr, "x");
  result.setParam(kParamLockedProcesses, nullptr);
  result.setParamInt(nullptr, 1);
  ASSERT_TRUE(result.toXML(xml));
  // Order follows the names, not the calls: "LockedFi" sorts before "LockedFo", and
  // SUB_ERROR_CODE, set first, comes last. The second LockedFolder value replaces "/first", and
  // calls with a null name or value add nothing.
  EXPECT_EQ((std::vector<std::string>{"LockedFilesWithProcesses_EMPTY_LIST=API_FAILURE",
                                      "LockedFolder=/A&B <C>", "SUB_ERROR_CODE=49"}),
            paramsOf(xml));
}

// The text gets its own string because copying the info struct copies just the pointer.
struct ProgressRecord {
  int calls = 0;
  KPSProgressInfo last = {};
  std::string text;
};
ProgressRecord gProgress;

// The 4 is an arbitrary mark that onInstallProgress must hand back to its caller.
int recordProgress(KPSProgressInfo* info) {
  ++gProgress.calls;
  gProgress.last = *info;
  gProgress.text = info->text != nullptr ? info->text : "<null>";
  return 4;
}

TEST(InstallResultTest, InstallProgressBlendsTheDownloadShare) {
  KPSInstallResult& result = KPSInstallResult::getInstance();
  KPSLibraryRef first;
  KPSLibraryRef second;
  PackageSetInstallationInfo a;
  PackageSetInstallationInfo b;
  a.name = "VCA";
  first.packageSet = &a;
  second.packageSet = &b;
  result.setInstallingRefs({&first, &second});
  result.clientCallback = recordProgress;
  struct Case {
    const char* label;
    float share;
    std::uint64_t aTotal, aDone, bTotal, bDone;
    float overall, install, item;
  };
  // Install percent divides summed bytes, and overall is share * 100 + (1 - share) * install.
  // First case: 100 of 200 bytes is 50, so 40 + 0.6 * 50 = 70. Second: 200 of 400 is 50, where
  // averaging the two items would give about 67. Third: zero totals count as 0 percent instead of
  // dividing 0 by 0, leaving the download's 40.
  static const Case kCases[] = {
      {"update, half done", 0.4f, 100, 50, 100, 50, 70.0f, 50.0f, 50.0f},
      {"local install", 0.0f, 300, 100, 100, 100, 50.0f, 50.0f, 33.333f},
      {"nothing to write", 0.4f, 0, 0, 0, 0, 40.0f, 0.0f, 0.0f},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(result.setDownloadShare(c.share));
    a.totalBytes = c.aTotal;
    a.doneBytes = c.aDone;
    b.totalBytes = c.bTotal;
    b.doneBytes = c.bDone;
    gProgress = ProgressRecord();
    EXPECT_EQ(4, onInstallProgress(&a, static_cast<std::uint32_t>(ProgressPhase::Extraction)));
    ASSERT_EQ(1, gProgress.calls);
    EXPECT_NEAR(c.overall, gProgress.last.overallPercent, 0.01);
    EXPECT_NEAR(c.install, gProgress.last.percent, 0.01);
    EXPECT_NEAR(c.item, gProgress.last.itemPercent, 0.01);
    EXPECT_FALSE(std::isnan(gProgress.last.overallPercent));
    EXPECT_EQ(4u, gProgress.last.phase);
    EXPECT_EQ("VCA", gProgress.text);
    EXPECT_EQ(0u, gProgress.last.status);
    EXPECT_EQ(0u, gProgress.last.flag);
    EXPECT_EQ(nullptr, gProgress.last.proxyUser);
  }
  // Without a callback the progress call returns 0.
  result.clientCallback = nullptr;
  EXPECT_EQ(0, onInstallProgress(&a, static_cast<std::uint32_t>(ProgressPhase::BeforeIpcPackage)));
  result.clearRefs();
  // The package sets are declared after the refs and so destroyed before them; this keeps the refs
  // from holding dangling pointers.
  first.packageSet = nullptr;
  second.packageSet = nullptr;
}

TEST(InstallResultTest, StatusAndListsMayBeReadWhileAWorkflowWritesThem) {
  // A client thread polls the status and the lists while the workflow's thread keeps writing;
  // unguarded, the map and the vectors would be read while they reallocate.
  KPSInstallResult& result = KPSInstallResult::getInstance();
  KPSLibraryRef ref;
  constexpr int kRounds = 2000;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::string xml;
    while (!done.load()) {
      EXPECT_TRUE(result.toXML(xml));
      // Just &ref is ever added, so another pointer would mean a torn read.
      for (KPSLibraryRef* seen : result.installedRefs()) EXPECT_EQ(seen, &ref);
      (void)result.installingRefs();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    // Fifty names are reused: the first 50 rounds insert entries, later ones overwrite them.
    result.setParamInt(("round" + std::to_string(i % 50)).c_str(), i);
    result.addInstalledRef(&ref);
    result.setInstallingRefs({&ref, &ref});
    if (i % 100 == 0) result.clearRefs();
  }
  done.store(true);
  // The join must precede the end of ref's life, since the reader may still be walking the lists.
  reader.join();
  result.clearRefs();
  EXPECT_TRUE(result.installedRefs().empty());
}

}  // namespace
}  // namespace kps

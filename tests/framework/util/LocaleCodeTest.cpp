/*
 * Checks how language codes become product locales such as de_DE. The first test goes through the
 * environment: it sets LANGUAGE, LC_ALL and LANG and reads the result from getOSLocale. The next
 * calls the table lookup alone, and the third gives productLocaleFor a language list and a system
 * locale directly. The last lets eight threads ask for the table at once and then checks its
 * contents. The environment is shared by the whole process, so the fixture clears the three
 * variables before and after each test.
 */
#include "framework/util/LocaleCode.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestRoot.h"

namespace {

namespace sys = ruxe::SystemUtils;

// The locale variables are set per case and cleared afterwards.
class LocaleCodeTest : public kpstest::RootTest {
 protected:
  // Without this a locale exported by the shell that runs the tests could decide the rows that
  // expect an unset variable.
  LocaleCodeTest() { clearLocaleSettings(); }
  ~LocaleCodeTest() override { clearLocaleSettings(); }

  static void clearLocaleSettings() {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LANG"}) ::unsetenv(name);
  }
  // Null removes the variable instead of skipping it, so a value set by one row of a table can't
  // carry over into the next.
  static void setOrClear(const char* name, const char* value) {
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
};

TEST_F(LocaleCodeTest, PreferredLanguagesFromTheEnvironmentMapToProductLocales) {
  struct Case {
    const char* label;
    const char* language;  // LANGUAGE; null: unset
    const char* lcAll;
    const char* lang;
    const char* expected;
  };
  // For the entry ar the region decides: MA, DZ or TN from LC_ALL or LANG gives fr_MA, while SA
  // gives en_AE. AR_dz shows that case doesn't matter there. The entry ar-SA doesn't take this
  // path and ends at the default en_US.
  static const Case kCases[] = {
      {"first match wins", "fr-CA:de", nullptr, nullptr, "fr_CA"},
      {"unknown then Hebrew", "xx:he", nullptr, nullptr, "en_IL"},
      {"Arabic in Morocco", "ar", "ar_MA.UTF-8", nullptr, "fr_MA"},
      {"Arabic in Saudi Arabia", "ar", nullptr, "ar_SA.UTF-8", "en_AE"},
      {"Arabic, locale in other case", "ar", "AR_dz", nullptr, "fr_MA"},
      {"Arabic in Tunisia through LANG", "AR", nullptr, "ar_TN", "fr_MA"},
      {"regional Arabic is not special", "ar-SA", nullptr, nullptr, "en_US"},
      {"nothing matches", "no", nullptr, nullptr, "en_US"},
      {"no languages at all", nullptr, nullptr, nullptr, "en_US"},
      {"C locale counts as none", nullptr, "C", "POSIX", "en_US"},
      {"Norwegian", "nb", nullptr, nullptr, "nb_NO"},
      {"English is US", "en", nullptr, nullptr, "en_US"},
      {"British English", "en-GB", nullptr, nullptr, "en_GB"},
      {"simplified Chinese script", "zh-Hans-CN", nullptr, nullptr, "zh_CN"},
      {"traditional Chinese script", "zh-Hant-TW", nullptr, nullptr, "zh_TW"},
      {"lower-case traditional falls to zh", "zh-hant", nullptr, nullptr, "zh_CN"},
      {"Portuguese of Portugal", "pt-PT", nullptr, nullptr, "pt_BR"},
      {"Latin American Spanish code", "es-419", nullptr, nullptr, "es_ES"},
      {"Hong Kong Chinese", "zh_HK", nullptr, nullptr, "zh_TW"},
      {"glibc locale in LANG", nullptr, nullptr, "de_DE.UTF-8", "de_DE"},
      {"LC_ALL before LANG", nullptr, "ja_JP.UTF-8", "de_DE.UTF-8", "ja_JP"},
      {"LANGUAGE before LC_ALL", "sv", "ja_JP.UTF-8", nullptr, "sv_SE"},
      {"modifier stripped", nullptr, nullptr, "ca_ES@valencia", "en_US"},
      {"empty LANGUAGE entries", "::it", nullptr, nullptr, "it_IT"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    setOrClear("LANGUAGE", c.language);
    setOrClear("LC_ALL", c.lcAll);
    setOrClear("LANG", c.lang);
    std::string out;
    // The call succeeds even when no language matches, so its result can't tell a real match from
    // the en_US default.
    EXPECT_TRUE(sys::getOSLocale(out));
    EXPECT_EQ(out, c.expected);
  }
}

TEST_F(LocaleCodeTest, LookupTriesShorterAndLowerCasedForms) {
  struct Case {
    const char* code;
    bool found;
    const char* expected;
  };
  // Trailing parts are dropped until something matches, so de-AT-u-co-phonebk ends at de_DE. The
  // codes ar and he are not found here although the other tests map them, because those two are
  // decided outside the table.
  static const Case kCases[] = {
      {"de", true, "de_DE"},         {"zh-Hans", true, "zh_CN"},
      {"zh-Hans-CN", true, "zh_CN"}, {"en-GB", true, "en_GB"},
      {"EN_gb", true, "en_GB"},      {"fr-CA", true, "fr_CA"},
      {"es-419", true, "es_ES"},     {"pt-PT", true, "pt_BR"},
      {"DE", true, "de_DE"},         {"ar", false, nullptr},
      {"he", false, nullptr},        {"x", false, nullptr},
      {"", false, nullptr},          {"no", false, nullptr},
      {"zz-ZZ", false, nullptr},     {"de-AT-u-co-phonebk", true, "de_DE"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    // The preset text shows that a failed lookup leaves the caller's string alone.
    std::string out = "untouched";
    EXPECT_EQ(sys::lookupProductLocale(c.code, out), c.found);
    EXPECT_EQ(out, c.found ? c.expected : "untouched");
  }
}

TEST_F(LocaleCodeTest, ExplicitInputsGiveTheSameDecisions) {
  EXPECT_EQ(sys::productLocaleFor({}, ""), "en_US");
  EXPECT_EQ(sys::productLocaleFor({"xx", "he", "de"}, ""), "en_IL");
  EXPECT_EQ(sys::productLocaleFor({"ar"}, "ar_MA"), "fr_MA");
  // Without a system locale there is no region to go by, and ar gets the same answer as for SA.
  EXPECT_EQ(sys::productLocaleFor({"ar"}, ""), "en_AE");
  EXPECT_EQ(sys::productLocaleFor({"ko-KR", "ja"}, ""), "ko_KR");
}

TEST_F(LocaleCodeTest, TableIsBuiltOnceEvenByConcurrentFirstLookups) {
  // A fresh process: no lookup has built the table yet, so these threads race for the first one.
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::atomic<int> wrong{0};
  // Sized up front so that each thread writes only its own element and needs no lock; the joins
  // make the writes visible here.
  std::vector<const void*> tables(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      // A starting gate: no thread goes on before all eight have counted themselves in, which
      // brings the first lookups as close together as possible.
      while (ready.load() < kThreads) {
      }
      std::string out;
      if (!sys::lookupProductLocale("zh-Hant-TW", out) || out != "zh_TW") wrong.fetch_add(1);
      tables[i] = &sys::buildLocaleTable();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  // Equal addresses prove one shared table object, where equal contents could still come from two
  // builds.
  for (const void* table : tables) EXPECT_EQ(table, tables[0]);

  const auto& table = sys::buildLocaleTable();
  // The 108 codes lead to only 27 locales, so a new spelling changes the first number and a new
  // locale changes both.
  EXPECT_EQ(table.size(), 108u);
  std::set<std::string> locales;
  for (const auto& row : table) locales.insert(row.second);
  EXPECT_EQ(locales.size(), 27u);
  EXPECT_EQ(table.count("ar"), 0u);
  EXPECT_EQ(table.count("he"), 0u);
  EXPECT_EQ(table.at("zh-Hant"), "zh_TW");
}

}  // namespace

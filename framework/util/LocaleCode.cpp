/*
 * Turns an ordered list of language codes into one product locale. getOSLocale reads two platform
 * settings and hands them to productLocaleFor, which takes the codes in order, answers Arabic and
 * Hebrew itself and passes the others to lookupProductLocale. That function probes the map from
 * buildLocaleTable with a shrinking copy of the code until a key matches. A code that matches
 * nothing gives way to the next one, and the default is returned when the list runs out.
 */
#include "framework/util/LocaleCode.h"

#include <strings.h>

#include <utility>

#include "framework/util/StringUtils.h"
#include "platform/Settings.h"

namespace ruxe {
namespace SystemUtils {
namespace {

// The shortened forms the lookup tries: a code of at least kLongCodeMinBytes is cut to
// kLongCodeBytes ("zh-Hans-CN" -> "zh-Hans"), one of at least kRegionCodeMinBytes to
// kRegionCodeBytes ("es-419" -> "es-41"), and, after lower-casing, a code of at least
// kLanguageCodeMinBytes to its kLanguageCodeBytes-byte language ("pt-pt" -> "pt").
constexpr std::size_t kLongCodeMinBytes = 8;
constexpr std::size_t kLongCodeBytes = 7;
// Also reached by a code just cut to 7 bytes, so an unmatched long code goes on to its 5-byte
// form.
constexpr std::size_t kRegionCodeMinBytes = 6;
constexpr std::size_t kRegionCodeBytes = 5;
constexpr std::size_t kLanguageCodeMinBytes = 3;
constexpr std::size_t kLanguageCodeBytes = 2;

// Arabic and Hebrew have product locales of their own outside the table.
constexpr const char* kArabic = "ar";
constexpr const char* kHebrew = "he";
constexpr const char* kArabicFrenchLocale = "fr_MA";
constexpr const char* kArabicEnglishLocale = "en_AE";
constexpr const char* kHebrewLocale = "en_IL";
// Current locales whose Arabic speakers get the French product locale.
constexpr const char* kArabicFrenchRegions[] = {"ar_DZ", "ar_TN", "ar_MA"};

// One accepted spelling and the locale it yields.
struct LocaleRow {
  const char* code;
  const char* locale;
};

// Keys are spelled with a lower-case region after a hyphen, or with either case after an
// underscore. "de-DE" is therefore no key and matches only once lower-cased to "de-de", while the
// mixed-case "zh-Hans" and "zh-Hant" can match only before lower-casing.
constexpr LocaleRow kLocaleRows[] = {
    {"cs", "cs_CZ"},      {"cs-cz", "cs_CZ"}, {"cs_CZ", "cs_CZ"}, {"cs_cz", "cs_CZ"},
    {"da", "da_DK"},      {"da-dk", "da_DK"}, {"da_DK", "da_DK"}, {"da_dk", "da_DK"},
    {"de", "de_DE"},      {"de-de", "de_DE"}, {"de_DE", "de_DE"}, {"de_de", "de_DE"},
    {"el", "el_GR"},      {"el-gr", "el_GR"}, {"el_GR", "el_GR"}, {"el_gr", "el_GR"},
    {"en", "en_US"},      {"en-us", "en_US"}, {"en_US", "en_US"}, {"en_us", "en_US"},
    {"en-gb", "en_GB"},   {"en_GB", "en_GB"}, {"en_gb", "en_GB"}, {"es", "es_ES"},
    {"es-es", "es_ES"},   {"es_ES", "es_ES"}, {"es_es", "es_ES"}, {"es-la", "es_LA"},
    {"es_LA", "es_LA"},   {"es_la", "es_LA"}, {"es-na", "es_NA"}, {"es_NA", "es_NA"},
    {"es_na", "es_NA"},   {"fi", "fi_FI"},    {"fi-fi", "fi_FI"}, {"fi_FI", "fi_FI"},
    {"fi_fi", "fi_FI"},   {"fr", "fr_FR"},    {"fr-fr", "fr_FR"}, {"fr_FR", "fr_FR"},
    {"fr_fr", "fr_FR"},   {"fr-ca", "fr_CA"}, {"fr_CA", "fr_CA"}, {"fr_ca", "fr_CA"},
    {"hu", "hu_HU"},      {"hu-hu", "hu_HU"}, {"hu_HU", "hu_HU"}, {"hu_hu", "hu_HU"},
    {"it", "it_IT"},      {"it-it", "it_IT"}, {"it_IT", "it_IT"}, {"it_it", "it_IT"},
    {"ja", "ja_JP"},      {"ja-jp", "ja_JP"}, {"ja_JP", "ja_JP"}, {"ja_jp", "ja_JP"},
    {"ko", "ko_KR"},      {"ko-kr", "ko_KR"}, {"ko_KR", "ko_KR"}, {"ko_kr", "ko_KR"},
    {"nb", "nb_NO"},      {"nb-no", "nb_NO"}, {"nb_NO", "nb_NO"}, {"nb_no", "nb_NO"},
    {"nl", "nl_NL"},      {"nl-nl", "nl_NL"}, {"nl_NL", "nl_NL"}, {"nl_nl", "nl_NL"},
    {"pl", "pl_PL"},      {"pl-pl", "pl_PL"}, {"pl_PL", "pl_PL"}, {"pl_pl", "pl_PL"},
    {"pt", "pt_BR"},      {"pt-br", "pt_BR"}, {"pt_BR", "pt_BR"}, {"pt_br", "pt_BR"},
    {"ro", "ro_RO"},      {"ro-ro", "ro_RO"}, {"ro_RO", "ro_RO"}, {"ro_ro", "ro_RO"},
    {"ru", "ru_RU"},      {"ru-ru", "ru_RU"}, {"ru_RU", "ru_RU"}, {"ru_ru", "ru_RU"},
    {"sv", "sv_SE"},      {"sv-se", "sv_SE"}, {"sv_SE", "sv_SE"}, {"sv_se", "sv_SE"},
    {"tr", "tr_TR"},      {"tr-tr", "tr_TR"}, {"tr_TR", "tr_TR"}, {"tr_tr", "tr_TR"},
    {"uk", "uk_UA"},      {"uk-ua", "uk_UA"}, {"uk_UA", "uk_UA"}, {"uk_ua", "uk_UA"},
    {"zh", "zh_CN"},      {"zh-cn", "zh_CN"}, {"zh_CN", "zh_CN"}, {"zh_cn", "zh_CN"},
    {"zh-Hans", "zh_CN"}, {"zh-hk", "zh_TW"}, {"zh_HK", "zh_TW"}, {"zh_hk", "zh_TW"},
    {"zh-Hant", "zh_TW"}, {"zh-tw", "zh_TW"}, {"zh_TW", "zh_TW"}, {"zh_tw", "zh_TW"},
};

// strcasecmp returns 0 for a match. Case is ignored, but "-" and "_" stay different characters.
bool equalsIgnoringCase(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0;
}

// A miss must leave out untouched, because lookupProductLocale calls this repeatedly and promises
// the same to its own callers.
bool findKey(const std::map<std::string, std::string>& table, const std::string& code,
             std::string& out) {
  const auto found = table.find(code);
  if (found == table.end()) return false;
  out = found->second;
  return true;
}

// "ar_TN" gives fr_MA; "ar_EG" or an empty string matches no region and gives en_AE.
std::string arabicLocale(const std::string& currentLocale) {
  for (const char* region : kArabicFrenchRegions) {
    if (equalsIgnoringCase(currentLocale, region)) return kArabicFrenchLocale;
  }
  return kArabicEnglishLocale;
}

}  // namespace

const std::map<std::string, std::string>& buildLocaleTable() {
  // A function-local static: built once even by concurrent first callers, destroyed at exit.
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> rows;
    // emplace keeps the first row should a code ever be listed twice.
    for (const LocaleRow& row : kLocaleRows) rows.emplace(row.code, row.locale);
    return rows;
  }();
  return table;
}

// The most specific form is tried first, so a longer key wins over the bare language: "zh-Hant-HK"
// stops at "zh-Hant" (zh_TW) and does not reach "zh" (zh_CN). "es-419" is probed as given, then as
// "es-41" before and after lower-casing, and ends at "es" (es_ES).
bool lookupProductLocale(const std::string& code, std::string& out) {
  const std::map<std::string, std::string>& table = buildLocaleTable();
  std::string candidate = code;
  if (findKey(table, candidate, out)) return true;
  if (candidate.size() >= kLongCodeMinBytes) {
    candidate.resize(kLongCodeBytes);
    if (findKey(table, candidate, out)) return true;
  }
  if (candidate.size() >= kRegionCodeMinBytes) {
    candidate.resize(kRegionCodeBytes);
    if (findKey(table, candidate, out)) return true;
  }
  // Comes after the cuts so that "zh-Hans" is probed with its capital letter. "fr-CA" matches
  // here, as "fr-ca".
  candidate = StringUtils::toLower(candidate);
  if (findKey(table, candidate, out)) return true;
  // A code of one or two bytes has already been probed whole, and resize would pad a single byte
  // with a null character.
  if (candidate.size() < kLanguageCodeMinBytes) return false;
  candidate.resize(kLanguageCodeBytes);
  return findKey(table, candidate, out);
}

// List order is priority: {"xx", "he", "de"} gives en_IL, since "xx" has no key and "he" comes
// before "de". The two special cases are tested before the table, which has no key for either.
std::string productLocaleFor(const std::vector<std::string>& preferredLanguages,
                             const std::string& currentLocale) {
  for (const std::string& code : preferredLanguages) {
    if (equalsIgnoringCase(code, kArabic)) return arabicLocale(currentLocale);
    if (equalsIgnoringCase(code, kHebrew)) return kHebrewLocale;
    std::string locale;
    if (lookupProductLocale(code, locale)) return locale;
  }
  return kDefaultProductLocale;
}

// productLocaleFor has an answer even for an empty list, hence the constant result.
bool getOSLocale(std::string& out) {
  out =
      productLocaleFor(kps::platform::preferredLanguages(), kps::platform::currentLocaleSetting());
  return true;
}

}  // namespace SystemUtils
}  // namespace ruxe

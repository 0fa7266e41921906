#pragma once
// Maps the user's preferred languages to one of the family's product locale codes ("de_DE",
// "zh_TW", ...), for the log banner. A fixed table of language codes in several spellings is
// searched with ever shorter and lower-cased forms of each code; Arabic and Hebrew are special
// cases and "en_US" is the default.
//
// The table is built once, on first use, under the guard of a function-local static, and is only
// read afterwards; it is destroyed at process exit. Any thread may call.

#include <map>
#include <string>
#include <vector>

namespace ruxe {
namespace SystemUtils {

inline constexpr const char* kDefaultProductLocale = "en_US";

// out = the product locale of the first preferred language that maps to one, else "en_US".
// Always true. Preferred languages and the current locale come from platform Settings.
bool getOSLocale(std::string& out);

// The same decision for explicit inputs: preferred languages in order and the current locale's
// identifier (consulted only for Arabic).
std::string productLocaleFor(const std::vector<std::string>& preferredLanguages,
                             const std::string& currentLocale);

// True with out set when code, or one of its shortened or lower-cased forms, is a table key;
// false with out untouched otherwise.
bool lookupProductLocale(const std::string& code, std::string& out);

// The table (language code -> product locale), built on the first call; keys compare byte by byte.
const std::map<std::string, std::string>& buildLocaleTable();

}  // namespace SystemUtils
}  // namespace ruxe

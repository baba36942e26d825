// The captcha page in the visitor's language: which template file a request
// gets, from its Accept-Language header.
//
// The default page "index.html" is the English one. A language `xx` (or
// `xx-yy`) has its page in "index.xx.html" ("index.xx-yy.html"), the name
// in lower case, beside it. A request gets, for its most preferred
// language that has a page, that page; when none has, the default.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace glyphgate::server {

// The language of the default page, "index.html".
inline constexpr std::string_view kDefaultPageLanguage = "en";

// The header's length and its number of ranges that are read; the rest is
// ignored (browsers send a few dozen bytes).
inline constexpr size_t kMaxAcceptLanguageBytes = 1024;
inline constexpr size_t kMaxLanguageRanges = 16;

// One acceptable language: a lower-case tag ("zh-cn"), or "*" for any.
struct LanguageRange {
  std::string tag;
  double q = 1;

  bool operator==(const LanguageRange&) const = default;
};

// The ranges of an Accept-Language value, most preferred first: by q-value
// (absent: 1), and in the header's order among equal q-values. Dropped:
// q = 0 ("not acceptable"), a malformed q, and a tag that is not a language
// range (letters and digits in subtags of 1 to 8 separated by '-', the
// first letters only, at most 35 characters; or "*"), so no tag can name a
// path.
std::vector<LanguageRange> ParseAcceptLanguage(std::string_view header);

struct PageChoice {
  std::string path;  // "<dir>/index.html" or "<dir>/index.<tag>.html"
  std::string lang;  // the page's language: its tag, or kDefaultPageLanguage
};

// The page for a request with `accept_language`, among the regular files in
// `dir`. For each range in preference order, the tag and then its prefixes
// with subtags taken off the end ("zh-hant-tw", "zh-hant", "zh") are
// looked up: the first with a file is chosen; one equal to
// kDefaultPageLanguage without a file of its own chooses the default page,
// as does "*". When no range matches, the default page. The files are
// looked up on every call, so a page added or removed shows at once.
PageChoice ChoosePage(std::string_view accept_language, const std::string& dir);

}  // namespace glyphgate::server

/*
 * Turns an XML logging configuration into filters, each pairing a level with a writer.
 * ReadXmlLoggerConfig opens and reads a file and hands its text to DecodeXmlLoggerConfig. That
 * function copies each root <filter> element into plain XmlFilter records and does no checking.
 * XmlToFilter then checks each record's attribute and children and picks a builder by the type
 * word. The builder reads the properties, checks the required ones and creates the writer only
 * when the filter is enabled. StrToNumSuffix turns size and count properties such as "10M" into
 * numbers.
 */
#include "logging/xml_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <optional>
#include <pugixml.hpp>
#include <set>

#include "base/file.h"
#include "base/format.h"
#include "logging/console.h"
#include "logging/file_writer.h"
#include "logging/socket_writer.h"

namespace glyphgate::logging {
namespace {

// The character data directly inside `node` (text and CDATA children).
std::string CharData(const pugi::xml_node& node) {
  std::string out;
  for (pugi::xml_node child : node.children()) {
    // Comments and processing instructions are skipped, so text split around them is joined, e.g.
    // "a<!--x-->b" gives "ab".
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out += child.value();
  }
  return out;
}

// Character data of the last child element called `name`, "" when none.
std::string ChildText(const pugi::xml_node& node, const char* name) {
  std::string out;
  // Each match overwrites `out`, so with two <tag> children the second one's text is kept.
  for (pugi::xml_node child : node.children(name)) out = CharData(child);
  return out;
}

std::string Trim(const std::string& s) {
  // Tabs are not cut, so a value with a leading tab keeps it and may not match a known word.
  const char* kCut = " \r\n";
  size_t begin = s.find_first_not_of(kCut);
  if (begin == std::string::npos) return "";
  size_t end = s.find_last_not_of(kCut);
  return s.substr(begin, end - begin + 1);
}

// Only the exact word "false" is false; "0", "no" or an empty value read as true.
bool ParseBool(const std::string& trimmed) { return trimmed != "false"; }

// The properties by name (trimmed, later ones overriding earlier ones);
// names outside `known` draw the type's warning.
std::map<std::string, std::string> ReadProperties(const std::string& filename,
                                                  const std::vector<XmlProperty>& props,
                                                  const char* type_word, const std::set<std::string>& known,
                                                  std::vector<std::string>* warnings) {
  std::map<std::string, std::string> values;
  for (const XmlProperty& p : props) {
    std::string value = Trim(p.value);
    // A name outside `known` is never stored, so Get later falls back to its default for it.
    if (known.count(p.name)) {
      values[p.name] = value;
    } else if (warnings != nullptr) {
      warnings->push_back(base::Sprintf(
          "LoadConfiguration: Warning: Unknown property \"%s\" for %s filter in %s", p.name, type_word, filename));
    }
  }
  return values;
}

// The property's value, or `fallback` when it is absent.
std::string Get(const std::map<std::string, std::string>& values, const std::string& name,
                const std::string& fallback) {
  auto it = values.find(name);
  return it == values.end() ? fallback : it->second;
}

// An error when the required property is missing or empty.
base::Status HasRequired(const std::map<std::string, std::string>& values, const char* name,
                         const char* type_word, const std::string& filename) {
  // An empty value counts as missing, since trimming may leave "" and Get returns "" when the name
  // is absent.
  if (!Get(values, name, "").empty()) return base::Status::OK();
  return base::Status::InvalidArgument(
      base::Sprintf("LoadConfiguration: Error: Required property \"%s\" for %s filter missing in %s", name,
                    type_word, filename));
}

// The writer of an enabled filter, as the builders return it.
template <class W>
BuiltWriter Built(base::StatusOr<std::shared_ptr<W>> made) {
  if (!made.ok()) return made.status();
  // Converts the concrete writer pointer to the base LogWriter pointer that BuiltWriter holds.
  return std::shared_ptr<LogWriter>(*std::move(made));
}

}  // namespace

base::StatusOr<XmlLoggerConfig> DecodeXmlLoggerConfig(std::string_view text) {
  pugi::xml_document doc;
  // Whitespace-only text nodes are kept, so CharData returns spaces and line feeds around a value;
  // the builders trim them away later.
  pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size(),
                                                  pugi::parse_default | pugi::parse_ws_pcdata,
                                                  pugi::encoding_utf8);
  if (!parsed) {
    int64_t line = 1;
    for (ptrdiff_t i = 0; i < parsed.offset && i < static_cast<ptrdiff_t>(text.size()); ++i) {
      if (text[i] == '\n') ++line;
    }
    return base::Status::InvalidArgument(
        base::Sprintf("XML syntax error on line %d: %s", line, parsed.description()));
  }
  XmlLoggerConfig config;
  for (pugi::xml_node f : doc.document_element().children("filter")) {
    XmlFilter filter;
    // A missing attribute or child yields "" here, and XmlToFilter reports it as missing.
    filter.enabled = f.attribute("enabled").value();
    filter.tag = ChildText(f, "tag");
    filter.level = ChildText(f, "level");
    filter.type = ChildText(f, "type");
    for (pugi::xml_node p : f.children("property")) {
      filter.properties.push_back({p.attribute("name").value(), CharData(p)});
    }
    config.filters.push_back(std::move(filter));
  }
  return config;
}

BuiltWriter XmlToConsoleLogWriter(const std::string& filename, const std::vector<XmlProperty>& props,
                                  bool enabled, std::vector<std::string>* warnings) {
  // The console writer knows no properties, so every property draws a warning; the map returned is
  // not used.
  ReadProperties(filename, props, "console", {}, warnings);
  if (!enabled) return std::shared_ptr<LogWriter>();
  return std::shared_ptr<LogWriter>(NewConsoleLogWriter());
}

BuiltWriter XmlToFileLogWriter(const std::string& filename, const std::vector<XmlProperty>& props,
                               bool enabled, std::vector<std::string>* warnings) {
  auto values = ReadProperties(filename, props, "file",
                               {"filename", "format", "maxlines", "maxsize", "daily", "rotate"}, warnings);
  // The required check comes before the enabled check, so a disabled file filter without a
  // filename still fails.
  if (base::Status st = HasRequired(values, "filename", "file", filename); !st.ok()) return st;
  if (!enabled) return std::shared_ptr<LogWriter>();
  auto w = NewFileLogWriter(Get(values, "filename", ""), ParseBool(Get(values, "rotate", "false")));
  // The setters run only when the writer was created, and each returns the writer so the calls
  // chain; "maxlines" "5k" gives 5000 and "maxsize" "10M" gives 10 * 1024 * 1024 = 10485760.
  if (w.ok()) {
    (*w)->SetFormat(Get(values, "format", kDefaultFileFormat))
        .SetRotateLines(StrToNumSuffix(Get(values, "maxlines", "0"), 1000))
        .SetRotateSize(StrToNumSuffix(Get(values, "maxsize", "0"), 1024))
        .SetRotateDaily(ParseBool(Get(values, "daily", "false")));
  }
  return Built(std::move(w));
}

BuiltWriter XmlToXmlLogWriter(const std::string& filename, const std::vector<XmlProperty>& props,
                              bool enabled, std::vector<std::string>* warnings) {
  auto values = ReadProperties(filename, props, "xml",
                               {"filename", "maxrecords", "maxsize", "daily", "rotate"}, warnings);
  if (base::Status st = HasRequired(values, "filename", "xml", filename); !st.ok()) return st;
  if (!enabled) return std::shared_ptr<LogWriter>();
  auto w = NewXMLLogWriter(Get(values, "filename", ""), ParseBool(Get(values, "rotate", "false")));
  if (w.ok()) {
    (*w)->SetRotateLines(StrToNumSuffix(Get(values, "maxrecords", "0"), 1000))
        .SetRotateSize(StrToNumSuffix(Get(values, "maxsize", "0"), 1024))
        .SetRotateDaily(ParseBool(Get(values, "daily", "false")));
  }
  return Built(std::move(w));
}

BuiltWriter XmlToSocketLogWriter(const std::string& filename, const std::vector<XmlProperty>& props,
                                 bool enabled, std::vector<std::string>* warnings) {
  auto values = ReadProperties(filename, props, "socket", {"endpoint", "protocol"}, warnings);
  if (base::Status st = HasRequired(values, "endpoint", "socket", filename); !st.ok()) return st;
  if (!enabled) return std::shared_ptr<LogWriter>();
  // The protocol defaults to "udp", and the queue takes NewSocketLogWriter's default capacity.
  return Built(NewSocketLogWriter(Get(values, "protocol", "udp"), Get(values, "endpoint", "")));
}

int64_t StrToNumSuffix(std::string_view str, int64_t mult) {
  int64_t factor = 1;
  int powers = 0;
  if (str.size() >= 2) {
    switch (str.back()) {
      case 'K': case 'k': powers = 1; break;
      case 'M': case 'm': powers = 2; break;
      case 'G': case 'g': powers = 3; break;
      default: break;
    }
  }
  if (powers > 0) str.remove_suffix(1);
  for (int i = 0; i < powers; ++i) {
    if (__builtin_mul_overflow(factor, mult, &factor)) return 0;
  }
  // A decimal integer with an optional sign, and nothing else.
  bool negative = false;
  if (!str.empty() && (str[0] == '+' || str[0] == '-')) {
    negative = str[0] == '-';
    str.remove_prefix(1);
  }
  // A second sign, as in "+-5" or "--5", reads as 0.
  if (str.empty() || str[0] == '+' || str[0] == '-') return 0;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(str.data(), str.data() + str.size(), magnitude);
  if (ec != std::errc() || end != str.data() + str.size()) return 0;
  // Allows one more for a negative number, so "-9223372036854775808" reaches INT64_MIN.
  const uint64_t kLimit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (magnitude > kLimit) return 0;
  // Negating in unsigned arithmetic avoids overflowing int64_t when the magnitude is 2^63.
  int64_t number = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  int64_t product;
  // Overflow of the final product gives 0, e.g. "9000000000000000000k" with mult 1000.
  if (__builtin_mul_overflow(number, factor, &product)) return 0;
  return product;
}

base::StatusOr<XmlLoggerConfig> ReadXmlLoggerConfig(const std::string& filename) {
  // O_CLOEXEC keeps the descriptor out of any program this process later executes.
  int fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return base::ErrnoStatus("open " + filename, errno)
        .Prefixed(base::Sprintf("LoadConfiguration: Error: Could not open %q for reading: ", filename));
  }
  std::string contents;
  const base::Status read = base::ReadAll(fd, &contents, "read " + filename);
  ::close(fd);
  if (!read.ok()) {
    return read.Prefixed(base::Sprintf("LoadConfiguration: Error: Could not read %q: ", filename));
  }
  base::StatusOr<XmlLoggerConfig> config = DecodeXmlLoggerConfig(contents);
  if (!config.ok()) {
    return config.status().Prefixed(
        base::Sprintf("LoadConfiguration: Error: Could not parse XML configuration in %q: ", filename));
  }
  return config;
}

base::StatusOr<Filter> XmlToFilter(const std::string& filename, const XmlFilter& xf,
                                   std::vector<std::string>* warnings) {
  std::vector<std::string> faults;
  bool enabled = false;
  // The attribute must be present; once present, any value other than "false" enables the filter.
  if (xf.enabled.empty()) {
    faults.push_back(base::Sprintf("LoadConfiguration: Error: Required attribute %s for filter missing in %s",
                                   "enabled", filename));
  } else {
    enabled = xf.enabled != "false";
  }
  const std::pair<const char*, const std::string*> children[] = {
      {"tag", &xf.tag}, {"type", &xf.type}, {"level", &xf.level}};
  for (const auto& [name, value] : children) {
    if (value->empty()) {
      faults.push_back(base::Sprintf("LoadConfiguration: Error: Required child <%s> for filter missing in %s",
                                     name, filename));
    }
  }
  // Parsed even when an earlier fault exists, so one error can report all of the element's faults
  // together.
  const base::StatusOr<Level> level = LevelFromWord(xf.level, WordCase::kUpper);
  if (!level.ok()) {
    faults.push_back(base::Sprintf(
        "LoadConfiguration: Error: Required child <%s> for filter has unknown value in %s: %s", "level",
        filename, xf.level));
  }
  // Faults are joined by line feeds, in the order they were found: the enabled attribute, then
  // tag, type and level.
  if (!faults.empty()) {
    std::string text = faults[0];
    for (size_t i = 1; i < faults.size(); ++i) text += "\n" + faults[i];
    return base::Status::InvalidArgument(std::move(text));
  }

  using Builder = BuiltWriter (*)(const std::string&, const std::vector<XmlProperty>&, bool,
                                  std::vector<std::string>*);
  static constexpr std::pair<std::string_view, Builder> kBuilders[] = {
      {"console", XmlToConsoleLogWriter},
      {"file", XmlToFileLogWriter},
      {"xml", XmlToXmlLogWriter},
      {"socket", XmlToSocketLogWriter},
  };
  Builder builder = nullptr;
  for (const auto& [type_word, b] : kBuilders) {
    // Matching is exact and case-sensitive, so "File" finds no builder.
    if (xf.type == type_word) builder = b;
  }
  if (builder == nullptr) {
    return base::Status::InvalidArgument(base::Sprintf(
        "LoadConfiguration: Error: Could not load XML configuration in %s: unknown filter type \"%s\"",
        filename, xf.type));
  }
  // The builder's own property faults come only after the element checks have passed.
  BuiltWriter built = builder(filename, xf.properties, enabled, warnings);
  if (!built.ok()) return built.status();
  // The level is known to be ok here, because a failed level added a fault and returned above.
  return Filter{*level, *std::move(built)};
}

}  // namespace glyphgate::logging

#include "logging/xml_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <pugixml.hpp>
#include <set>

#include "base/file.h"
#include "base/format.h"
#include "base/sink.h"
#include "logging/console.h"
#include "logging/file_writer.h"
#include "logging/socket_writer.h"

namespace glyphgate::logging {
namespace {

void WriteStderr(const std::string& text) {
  (void)base::FdSink(STDERR_FILENO).Write(text.data(), text.size());
}

[[noreturn]] void ExitStatus1() {
  std::fflush(stdout);
  std::fflush(stderr);
  // No static destructors: writers made for earlier filters still have
  // worker threads running.
  std::_Exit(1);
}

// The character data directly inside `node` (text and CDATA children).
std::string CharData(const pugi::xml_node& node) {
  std::string out;
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out += child.value();
  }
  return out;
}

// Character data of the last child element called `name`, "" when none.
std::string ChildText(const pugi::xml_node& node, const char* name) {
  std::string out;
  for (pugi::xml_node child : node.children(name)) out = CharData(child);
  return out;
}

std::string Trim(const std::string& s) {
  const char* kCut = " \r\n";
  size_t begin = s.find_first_not_of(kCut);
  if (begin == std::string::npos) return "";
  size_t end = s.find_last_not_of(kCut);
  return s.substr(begin, end - begin + 1);
}

bool ParseBool(const std::string& trimmed) { return trimmed != "false"; }

// The properties by name (trimmed, later ones overriding earlier ones);
// names outside `known` draw the type's warning.
std::map<std::string, std::string> ReadProperties(const std::string& filename,
                                                  const std::vector<xmlProperty>& props,
                                                  const char* type_word, const std::set<std::string>& known) {
  std::map<std::string, std::string> values;
  for (const xmlProperty& p : props) {
    std::string value = Trim(p.Value);
    if (known.count(p.Name)) {
      values[p.Name] = value;
    } else {
      WriteStderr(base::Sprintf("LoadConfiguration: Warning: Unknown property \"%s\" for %s filter in %s\n",
                                p.Name, type_word, filename));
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

// False (after the error message) when the required property is missing or empty.
bool HasRequired(const std::map<std::string, std::string>& values, const char* name, const char* type_word,
                 const std::string& filename) {
  if (!Get(values, name, "").empty()) return true;
  WriteStderr(base::Sprintf("LoadConfiguration: Error: Required property \"%s\" for %s filter missing in %s\n",
                            name, type_word, filename));
  return false;
}

bool LevelFromWord(const std::string& word, Level* level) {
  static const std::map<std::string, Level> kWords = {
      {"FINEST", FINEST}, {"FINE", FINE},       {"DEBUG", DEBUG}, {"TRACE", TRACE},
      {"INFO", INFO},     {"WARNING", WARNING}, {"ERROR", ERROR}, {"CRITICAL", CRITICAL},
  };
  auto it = kWords.find(word);
  if (it == kWords.end()) return false;
  *level = it->second;
  return true;
}

}  // namespace

base::Result<xmlLoggerConfig> DecodeXmlLoggerConfig(std::string_view text) {
  base::Result<xmlLoggerConfig> result;
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size(),
                                                  pugi::parse_default | pugi::parse_ws_pcdata,
                                                  pugi::encoding_utf8);
  if (!parsed) {
    int64_t line = 1;
    for (ptrdiff_t i = 0; i < parsed.offset && i < static_cast<ptrdiff_t>(text.size()); ++i) {
      if (text[i] == '\n') ++line;
    }
    result.status = base::Status::Error(
        base::Sprintf("XML syntax error on line %d: %s", line, parsed.description()));
    return result;
  }
  for (pugi::xml_node f : doc.document_element().children("filter")) {
    xmlFilter filter;
    filter.Enabled = f.attribute("enabled").value();
    filter.Tag = ChildText(f, "tag");
    filter.Level = ChildText(f, "level");
    filter.Type = ChildText(f, "type");
    for (pugi::xml_node p : f.children("property")) {
      filter.Property.push_back({p.attribute("name").value(), CharData(p)});
    }
    result.value.Filter.push_back(std::move(filter));
  }
  return result;
}

BuiltWriter xmlToConsoleLogWriter(const std::string& filename, const std::vector<xmlProperty>& props,
                                  bool enabled) {
  ReadProperties(filename, props, "console", {});
  if (!enabled) return {nullptr, true};
  return {NewConsoleLogWriter(), true};
}

BuiltWriter xmlToFileLogWriter(const std::string& filename, const std::vector<xmlProperty>& props,
                               bool enabled) {
  auto values = ReadProperties(filename, props, "file",
                               {"filename", "format", "maxlines", "maxsize", "daily", "rotate"});
  if (!HasRequired(values, "filename", "file", filename)) return {nullptr, false};
  if (!enabled) return {nullptr, true};
  std::shared_ptr<FileLogWriter> w =
      NewFileLogWriter(Get(values, "filename", ""), ParseBool(Get(values, "rotate", "false")));
  if (!w) return {nullptr, false};  // NewFileLogWriter has reported
  w->SetFormat(Get(values, "format", kDefaultFileFormat))
      .SetRotateLines(strToNumSuffix(Get(values, "maxlines", "0"), 1000))
      .SetRotateSize(strToNumSuffix(Get(values, "maxsize", "0"), 1024))
      .SetRotateDaily(ParseBool(Get(values, "daily", "false")));
  return {w, true};
}

BuiltWriter xmlToXMLLogWriter(const std::string& filename, const std::vector<xmlProperty>& props,
                              bool enabled) {
  auto values =
      ReadProperties(filename, props, "xml", {"filename", "maxrecords", "maxsize", "daily", "rotate"});
  if (!HasRequired(values, "filename", "xml", filename)) return {nullptr, false};
  if (!enabled) return {nullptr, true};
  std::shared_ptr<FileLogWriter> w =
      NewXMLLogWriter(Get(values, "filename", ""), ParseBool(Get(values, "rotate", "false")));
  if (!w) return {nullptr, false};  // NewXMLLogWriter has reported
  w->SetRotateLines(strToNumSuffix(Get(values, "maxrecords", "0"), 1000))
      .SetRotateSize(strToNumSuffix(Get(values, "maxsize", "0"), 1024))
      .SetRotateDaily(ParseBool(Get(values, "daily", "false")));
  return {w, true};
}

BuiltWriter xmlToSocketLogWriter(const std::string& filename, const std::vector<xmlProperty>& props,
                                 bool enabled) {
  auto values = ReadProperties(filename, props, "socket", {"endpoint", "protocol"});
  if (!HasRequired(values, "endpoint", "socket", filename)) return {nullptr, false};
  if (!enabled) return {nullptr, true};
  std::shared_ptr<SocketLogWriter> w =
      NewSocketLogWriter(Get(values, "protocol", "udp"), Get(values, "endpoint", ""));
  if (!w) return {nullptr, false};  // NewSocketLogWriter has reported
  return {w, true};
}

int64_t strToNumSuffix(std::string_view str, int64_t mult) {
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
  if (str.empty() || str[0] == '+' || str[0] == '-') return 0;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(str.data(), str.data() + str.size(), magnitude);
  if (ec != std::errc() || end != str.data() + str.size()) return 0;
  const uint64_t kLimit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (magnitude > kLimit) return 0;
  int64_t number = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  int64_t product;
  if (__builtin_mul_overflow(number, factor, &product)) return 0;
  return product;
}

void Logger::LoadConfiguration(const std::string& filename) {
  Close();

  int fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    WriteStderr(base::Sprintf("LoadConfiguration: Error: Could not open %q for reading: %s\n", filename,
                              "open " + filename + ": " + std::strerror(errno)));
    ExitStatus1();
  }
  std::string contents;
  if (int err = base::ReadAll(fd, &contents); err != 0) {
    ::close(fd);
    WriteStderr(base::Sprintf("LoadConfiguration: Error: Could not read %q: %s\n", filename,
                              "read " + filename + ": " + std::strerror(err)));
    ExitStatus1();
  }
  ::close(fd);

  base::Result<xmlLoggerConfig> config = DecodeXmlLoggerConfig(contents);
  if (!config.ok()) {
    WriteStderr(base::Sprintf("LoadConfiguration: Error: Could not parse XML configuration in %q: %s\n",
                              filename, config.status.message()));
    ExitStatus1();
  }

  for (const xmlFilter& xf : config.value.Filter) {
    bool bad = false;
    bool enabled = false;
    if (xf.Enabled.empty()) {
      WriteStderr(base::Sprintf("LoadConfiguration: Error: Required attribute %s for filter missing in %s\n",
                                "enabled", filename));
      bad = true;
    } else {
      enabled = xf.Enabled != "false";
    }
    const std::pair<const char*, const std::string*> children[] = {
        {"tag", &xf.Tag}, {"type", &xf.Type}, {"level", &xf.Level}};
    for (const auto& [name, value] : children) {
      if (value->empty()) {
        WriteStderr(base::Sprintf("LoadConfiguration: Error: Required child <%s> for filter missing in %s\n",
                                  name, filename));
        bad = true;
      }
    }
    Level level = INFO;
    if (!LevelFromWord(xf.Level, &level)) {
      WriteStderr(base::Sprintf(
          "LoadConfiguration: Error: Required child <%s> for filter has unknown value in %s: %s\n", "level",
          filename, xf.Level));
      bad = true;
    }
    if (bad) ExitStatus1();

    BuiltWriter built;
    if (xf.Type == "console") {
      built = xmlToConsoleLogWriter(filename, xf.Property, enabled);
    } else if (xf.Type == "file") {
      built = xmlToFileLogWriter(filename, xf.Property, enabled);
    } else if (xf.Type == "xml") {
      built = xmlToXMLLogWriter(filename, xf.Property, enabled);
    } else if (xf.Type == "socket") {
      built = xmlToSocketLogWriter(filename, xf.Property, enabled);
    } else {
      WriteStderr(base::Sprintf(
          "LoadConfiguration: Error: Could not load XML configuration in %s: unknown filter type \"%s\"\n",
          filename, xf.Type));
      ExitStatus1();
    }
    if (!built.ok) ExitStatus1();
    if (enabled) AddFilter(xf.Tag, level, built.writer);
  }
}

}  // namespace glyphgate::logging

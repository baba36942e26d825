// The XML logging configuration behind Logger::LoadConfiguration: the
// decoded records, the checks of a filter, the four writer builders and
// StrToNumSuffix.
//
//   <logging>
//     <filter enabled="true">
//       <tag>file</tag> <type>file</type> <level>INFO</level>
//       <property name="filename">app.log</property>
//       <property name="maxsize">10M</property>
//     </filter>
//   </logging>
//
// Every error's text is the whole message to print, "LoadConfiguration:
// Error: ..." (several such lines joined by line feeds when one filter has
// several faults). Unknown properties only draw a warning line, appended to
// `warnings` (dropped when it is null).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "logging/logger.h"

namespace glyphgate::logging {

struct XmlProperty {
  std::string name;   // attribute "name"
  std::string value;  // character data
};

struct XmlFilter {
  std::string enabled;  // attribute "enabled"
  std::string tag;      // character data of <tag>, <level>, <type>
  std::string level;
  std::string type;
  std::vector<XmlProperty> properties;
};

struct XmlLoggerConfig {
  std::vector<XmlFilter> filters;  // the root's <filter> children, in order
};

// Decodes a configuration; a missing element or attribute is empty text.
base::StatusOr<XmlLoggerConfig> DecodeXmlLoggerConfig(std::string_view text);

// Opens, reads and decodes the file `filename`.
base::StatusOr<XmlLoggerConfig> ReadXmlLoggerConfig(const std::string& filename);

// A filter element checked (the enabled attribute, tag, type and level) and
// its writer built: the filter's level and writer, with no writer when the
// filter is disabled. All faults of the element's own are in one error.
base::StatusOr<Filter> XmlToFilter(const std::string& filename, const XmlFilter& filter,
                                   std::vector<std::string>* warnings);

// What a builder gives: the writer (none for a disabled filter), or the error.
using BuiltWriter = base::StatusOr<std::shared_ptr<LogWriter>>;

// Builders, one per type word; `filename` is the configuration file's name,
// used only in messages. Property values are trimmed of blanks, carriage
// returns and line feeds; a later property of a name overrides an earlier
// one. A missing required property fails even for a disabled filter; a
// disabled filter creates nothing; a writer that cannot be created fails.
BuiltWriter XmlToConsoleLogWriter(const std::string& filename, const std::vector<XmlProperty>& props,
                                  bool enabled, std::vector<std::string>* warnings);
BuiltWriter XmlToFileLogWriter(const std::string& filename, const std::vector<XmlProperty>& props,
                               bool enabled, std::vector<std::string>* warnings);
BuiltWriter XmlToXmlLogWriter(const std::string& filename, const std::vector<XmlProperty>& props,
                              bool enabled, std::vector<std::string>* warnings);
BuiltWriter XmlToSocketLogWriter(const std::string& filename, const std::vector<XmlProperty>& props,
                                 bool enabled, std::vector<std::string>* warnings);

// A decimal integer with an optional K/M/G suffix (case-insensitive; only
// when `str` has at least two characters) multiplying by mult, mult^2 or
// mult^3. Anything else, and any result beyond the signed 64-bit range,
// reads as 0.
int64_t StrToNumSuffix(std::string_view str, int64_t mult);

}  // namespace glyphgate::logging

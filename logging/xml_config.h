// The XML logging configuration behind Logger::LoadConfiguration: the
// decoded records, the four writer builders and strToNumSuffix.
//
//   <logging>
//     <filter enabled="true">
//       <tag>file</tag> <type>file</type> <level>INFO</level>
//       <property name="filename">app.log</property>
//       <property name="maxsize">10M</property>
//     </filter>
//   </logging>
//
// Every error writes its message to standard error and ends the process
// with exit status 1; unknown properties only draw a warning.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "logging/logger.h"

namespace glyphgate::logging {

struct xmlProperty {
  std::string Name;   // attribute "name"
  std::string Value;  // character data
};

struct xmlFilter {
  std::string Enabled;  // attribute "enabled"
  std::string Tag;      // character data of <tag>, <level>, <type>
  std::string Level;
  std::string Type;
  std::vector<xmlProperty> Property;
};

struct xmlLoggerConfig {
  std::vector<xmlFilter> Filter;  // the root's <filter> children, in order
};

// Decodes a configuration; a missing element or attribute is empty text.
base::Result<xmlLoggerConfig> DecodeXmlLoggerConfig(std::string_view text);

// What a builder gives: the writer (none for a disabled filter) and whether
// it succeeded. A builder that fails has written its message already.
struct BuiltWriter {
  std::shared_ptr<LogWriter> writer;
  bool ok = false;
};

// Builders, one per type word; `filename` is the configuration file's name,
// used only in messages. Property values are trimmed of blanks, carriage
// returns and line feeds; a later property of a name overrides an earlier
// one. A missing required property fails even for a disabled filter; a
// disabled filter creates nothing; a writer that cannot be created fails.
BuiltWriter xmlToConsoleLogWriter(const std::string& filename, const std::vector<xmlProperty>& props,
                                  bool enabled);
BuiltWriter xmlToFileLogWriter(const std::string& filename, const std::vector<xmlProperty>& props,
                               bool enabled);
BuiltWriter xmlToXMLLogWriter(const std::string& filename, const std::vector<xmlProperty>& props,
                              bool enabled);
BuiltWriter xmlToSocketLogWriter(const std::string& filename, const std::vector<xmlProperty>& props,
                                 bool enabled);

// A decimal integer with an optional K/M/G suffix (case-insensitive; only
// when `str` has at least two characters) multiplying by mult, mult^2 or
// mult^3. Anything else, and any result beyond the signed 64-bit range,
// reads as 0.
int64_t strToNumSuffix(std::string_view str, int64_t mult);

}  // namespace glyphgate::logging

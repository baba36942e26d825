// The XML logging configuration: the decoder, then each filter's builder
// as for a disabled filter (which reads and checks the properties but
// opens no file or socket), and the size suffix reader.
// Property: no crash.
#include <cstdint>
#include <string_view>

#include "logging/xml_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace logging = glyphgate::logging;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = logging::DecodeXmlLoggerConfig(text);
  if (!decoded.ok()) return 0;
  for (const logging::XmlFilter& f : decoded->filters) {
    logging::BuiltWriter built = std::shared_ptr<logging::LogWriter>();
    if (f.type == "console") {
      built = logging::XmlToConsoleLogWriter("fuzz.xml", f.properties, false, nullptr);
    } else if (f.type == "file") {
      built = logging::XmlToFileLogWriter("fuzz.xml", f.properties, false, nullptr);
    } else if (f.type == "xml") {
      built = logging::XmlToXmlLogWriter("fuzz.xml", f.properties, false, nullptr);
    } else if (f.type == "socket") {
      built = logging::XmlToSocketLogWriter("fuzz.xml", f.properties, false, nullptr);
    }
    if (built.ok() && *built) __builtin_trap();  // a disabled filter creates nothing
    for (const logging::XmlProperty& p : f.properties) {
      (void)logging::StrToNumSuffix(p.value, 1024);
      (void)logging::StrToNumSuffix(p.value, 1000);
    }
  }
  return 0;
}

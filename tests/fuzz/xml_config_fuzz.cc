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
  for (const logging::xmlFilter& f : decoded->Filter) {
    logging::BuiltWriter built = std::shared_ptr<logging::LogWriter>();
    if (f.Type == "console") {
      built = logging::xmlToConsoleLogWriter("fuzz.xml", f.Property, false, nullptr);
    } else if (f.Type == "file") {
      built = logging::xmlToFileLogWriter("fuzz.xml", f.Property, false, nullptr);
    } else if (f.Type == "xml") {
      built = logging::xmlToXMLLogWriter("fuzz.xml", f.Property, false, nullptr);
    } else if (f.Type == "socket") {
      built = logging::xmlToSocketLogWriter("fuzz.xml", f.Property, false, nullptr);
    }
    if (built.ok() && *built) __builtin_trap();  // a disabled filter creates nothing
    for (const logging::xmlProperty& p : f.Property) {
      (void)logging::strToNumSuffix(p.Value, 1024);
      (void)logging::strToNumSuffix(p.Value, 1000);
    }
  }
  return 0;
}

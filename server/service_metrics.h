// The service's metrics as the handlers reach them today.
#pragma once

#include "metrics/service.h"

namespace glyphgate::server {

// Until the service object owns it.
// The one ServiceMetrics of the running service: what the handlers count
// into, what main gives the metrics listener and the reply hook. Never
// destroyed, since a pool thread still finishing a request at exit may
// count into it.
inline metrics::ServiceMetrics& ServiceMetricsForNow() {
  static metrics::ServiceMetrics* const instance = new metrics::ServiceMetrics();
  return *instance;
}

}  // namespace glyphgate::server

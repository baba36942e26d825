// Placeholder until the endpoint lands.
#include "server/handlers.h"
namespace glyphgate::server {
void Get(const httplib::Request&, httplib::Response& res) { res.status = 501; }
}  // namespace glyphgate::server

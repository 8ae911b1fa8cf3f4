#include "main/extensions.hpp"

namespace vireon::shell {

void install_service_extensions(httplib::Server& /*srv*/, const server::ServiceConfig& /*cfg*/) {}

}  // namespace vireon::shell

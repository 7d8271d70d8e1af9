#include "config/app_config.hpp"

#include "tavrinco/build_settings.hpp"

namespace config {

AppContext build_context() { return AppContext{ApplicationConfig{tavrinco::build::identifier}}; }

}  // namespace config

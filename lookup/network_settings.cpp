#include "lookup/network_settings.h"

#include "lookup/build_settings.h"

namespace lookup {

std::string_view BuiltInServerList() { return VASHELO_SERVER_HOST; }

}  // namespace lookup

/*
 * Hands out four build settings as the text they were written in; parsing it is left to callers.
 */
#include "lookup/network_settings.h"

#include "lookup/build_settings.h"

namespace lookup {

std::string_view BuiltInServerList() { return VASHELO_SERVER_HOST; }
std::string_view BuiltInDohList() { return VASHELO_DOH; }
std::string_view BuiltInTxtName() { return VASHELO_TXT_NAME; }
std::string_view BuiltInProxy() { return VASHELO_PROXY; }

}  // namespace lookup

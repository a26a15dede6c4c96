#include "publish/signature.h"

namespace publish {

// No build has signing keys yet: the program verifies nothing, so neither does the tool.
std::string SignatureStatus(const std::string&) { return "not checked"; }

}  // namespace publish

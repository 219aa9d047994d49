// The built programs the end-to-end tests start. For the test files only: VEX_BINARY_DIR, the
// build folder, is defined for the test executable.
#pragma once

#include <string>

namespace vex::testing {

inline const std::string kCorecli = std::string(VEX_BINARY_DIR) + "/corecli";
inline const std::string kRunner = std::string(VEX_BINARY_DIR) + "/desktop_runner";

}  // namespace vex::testing

// The built programs the end-to-end tests start, in the build tree the test program lies in.
#pragma once

#include <string>

#include "base/testing/test_paths.h"

namespace vex::testing {

inline const std::string kCorecli = ::base::testing::binaryDir() + "/corecli";
inline const std::string kRunner = ::base::testing::binaryDir() + "/desktop_runner";

}  // namespace vex::testing

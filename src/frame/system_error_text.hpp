#pragma once
// The system's description of an error number as this service prints it: "permission denied".
#include <string>

namespace kestrum::frame {

std::string describeErrno(int error);

}  // namespace kestrum::frame

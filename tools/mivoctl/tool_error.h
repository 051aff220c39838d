// An error of the command line or of a value, found before or besides any
// device call; its message says what was wrong with which word.
#pragma once

#include <stdexcept>
#include <string>

namespace mivo::ctl {

struct ToolError : std::runtime_error {
    explicit ToolError(const std::string &message) : std::runtime_error(message) {}
};

} // namespace mivo::ctl

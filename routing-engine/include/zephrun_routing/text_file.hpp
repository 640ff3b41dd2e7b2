#pragma once
// Reading a whole input file as UTF-8 text (the charger list, the vehicle configuration).

#include <string>

#include "zephrun_routing/error.hpp"

namespace zephrun_routing {

// The file's bytes, which must be valid UTF-8. Errors: the operating system's ("No such file or
// directory (os error 2)", "Is a directory (os error 21)", ...) or "stream did not contain valid
// UTF-8"; the caller adds its context with the path.
Result<std::string> read_utf8_file(const std::string& path);

}  // namespace zephrun_routing

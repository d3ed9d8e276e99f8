// Argument checks shared by the model layer.
#pragma once

#include "quillmore3/glue.hpp"

#include <initializer_list>
#include <utility>

namespace qm {

// Each value must be exactly an int; the TypeError names the first that is not.
inline void require_ints(std::initializer_list<std::pair<py::handle, const char*>> arguments) {
    for (const auto& [value, name] : arguments) require_int(value, name);
}

}  // namespace qm

/*
 * Moves a finished message into an Error and throws it; handlers for std::exception do not catch
 * it.
 */
#include "setup/core/setup_error.h"

#include <utility>

namespace setup {

void throw_setup_error(std::string message) {
    throw Error{std::move(message)};
}

} // namespace setup

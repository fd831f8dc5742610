#pragma once

// The termios side of a serial port: opening it for exclusive, non-blocking,
// raw use with its line settings, and the break condition.

#include <termios.h>

#include <expected>
#include <string>
#include <system_error>

#include "console/error.hpp"
#include "console/types.hpp"
#include "core/file.hpp"

namespace corvane::console {

// Raw mode with the data bits, parity, stop bits and flow control of `params`;
// the speed is set apart.
void apply_line_settings(termios& tio, const ConnectParams& params);

// Blocking. A port that another program holds for itself fails with a text
// containing "Device or resource busy".
std::expected<core::UniqueFd, ConsoleError> open_serial_port(const ConnectParams& params);

void release_exclusive(int fd);

std::error_code set_break(int fd);
std::error_code clear_break(int fd);

}  // namespace corvane::console

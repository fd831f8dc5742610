/*
 * Opens a tty, checks that it is free, sets its line and claims it, in that order. The refusals
 * for a busy port or an unknown speed come before tcsetattr, so they leave the port's settings as
 * they were. The remaining functions act on an open descriptor: session code uses them to give up
 * the claim and to start and end a break.
 */
#include "console/serial_port.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/errno_text.hpp"

namespace corvane::console {

namespace {

using core::errno_text;

// A busy port is reported with the configuration text, as the serial
// library's callers expect.
ConsoleError open_error(const std::string& port, std::string message) {
    // The kind is chosen from the text alone, so the wording of busy_text matters: it must keep
    // the system's EBUSY phrase to be reported as invalid_config.
    if (message.find("Device or resource busy") != std::string::npos ||
        message.find("Access is denied") != std::string::npos)
        return ConsoleError::invalid_config(port, std::move(message));
    return ConsoleError::open_failed(port, std::move(message));
}

std::string busy_text() {
    return errno_text(EBUSY) + ": the port is in use by another program";
}

// On Linux the B constants are encoded values and not the rates themselves, so a rate has to be
// looked up and cannot be cast.
constexpr std::array<std::pair<std::uint32_t, speed_t>, 30> speeds{{
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
}};

}  // namespace

void apply_line_settings(termios& tio, const ConnectParams& p) {
    ::cfmakeraw(&tio);
    // CLOCAL ignores the modem control lines, so a missing carrier does not matter; CREAD turns
    // the receiver on.
    tio.c_cflag |= CLOCAL | CREAD;
    // The size is a field of several bits and must be cleared first: CS7 ORed onto the CS8 that
    // cfmakeraw sets would still read as CS8.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
    switch (p.data_bits) {
        case DataBits::five:
            tio.c_cflag |= CS5;
            break;
        case DataBits::six:
            tio.c_cflag |= CS6;
            break;
        case DataBits::seven:
            tio.c_cflag |= CS7;
            break;
        case DataBits::eight:
            tio.c_cflag |= CS8;
            break;
    }
    // tio starts from the port's earlier settings, so old parity bits are cleared before new ones
    // are set. Even parity is PARENB alone; odd adds PARODD.
    tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD);
    tio.c_iflag &= ~static_cast<tcflag_t>(INPCK);
    if (p.parity != Parity::none) {
        tio.c_cflag |= PARENB;
        tio.c_iflag |= INPCK;
        if (p.parity == Parity::odd) tio.c_cflag |= PARODD;
    }
    if (p.stop_bits == StopBits::two)
        tio.c_cflag |= CSTOPB;
    else
        tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    if (p.flow_control == FlowControl::hardware) tio.c_cflag |= CRTSCTS;
    if (p.flow_control == FlowControl::software) tio.c_iflag |= IXON | IXOFF;
    // A read needs at least one byte to succeed. With VMIN at 0 an idle port could return zero
    // bytes, which the session's reader takes for end of stream.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
}

std::expected<core::UniqueFd, ConsoleError> open_serial_port(const ConnectParams& p) {
    // O_NOCTTY keeps the port from becoming the controlling terminal, and O_NONBLOCK keeps open
    // from waiting for a carrier.
    core::UniqueFd fd(::open(p.port_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        // Saved at once, because building the message could change errno.
        int e = errno;
        return std::unexpected(open_error(p.port_path, e == EBUSY ? busy_text() : errno_text(e)));
    }

    termios tio{};
    if (::tcgetattr(fd.get(), &tio) != 0)
        return std::unexpected(
            ConsoleError::open_failed(p.port_path, "not a serial port: " + errno_text(errno)));

    // The kernel lets a process with CAP_SYS_ADMIN open a port that another
    // holds exclusively; ask, so that such a port is refused here as well.
    int exclusive = 0;
    // A failed query is not an error; the open simply goes on without this check.
    if (::ioctl(fd.get(), TIOCGEXCL, &exclusive) == 0 && exclusive)
        return std::unexpected(open_error(p.port_path, busy_text()));

    speed_t speed = 0;
    // A separate flag, since speed 0 is itself a termios value, B0, which means hang up. A rate
    // outside the table, such as 250000, is refused.
    bool known = false;
    for (const auto& [baud, s] : speeds)
        if (baud == p.baud) {
            speed = s;
            known = true;
        }
    if (!known)
        return std::unexpected(
            ConsoleError::invalid_config(p.port_path, fmt::format("unsupported baud rate {}", p.baud)));

    apply_line_settings(tio, p);
    // Changes only the structure in memory; the port itself changes at tcsetattr.
    if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0)
        return std::unexpected(ConsoleError::invalid_config(p.port_path, errno_text(errno)));
    if (::tcsetattr(fd.get(), TCSANOW, &tio) != 0)
        return std::unexpected(ConsoleError::invalid_config(p.port_path, errno_text(errno)));

    // Set last: a refused open must not leave the port held.
    if (::ioctl(fd.get(), TIOCEXCL) != 0) return std::unexpected(open_error(p.port_path, errno_text(errno)));
    return fd;
}

// The exclusive flag belongs to the tty and not to one descriptor, so clearing it through a
// duplicate works for the whole port.
void release_exclusive(int fd) {
    (void)::ioctl(fd, TIOCNXCL);
}

// The line stays in break until clear_break is called; the caller does the timing in between.
std::error_code set_break(int fd) {
    if (::ioctl(fd, TIOCSBRK) != 0) return {errno, std::system_category()};
    return {};
}

std::error_code clear_break(int fd) {
    if (::ioctl(fd, TIOCCBRK) != 0) return {errno, std::system_category()};
    return {};
}

}  // namespace corvane::console

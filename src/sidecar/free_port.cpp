/*
 * Binds a loopback TCP socket to port 0 so the kernel picks an unused port, then reads that port
 * back with getsockname. The socket is closed when the Fd leaves scope, so the port is not held
 * afterwards.
 */
#include "sidecar/free_port.h"

#include "shell/process/child.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv::sidecar {

shell::Result<uint16_t> pick_free_port() {
    shell::Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) return shell::err("failed to bind 127.0.0.1:0 to find a free port: " + shell::os_error_text(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(sock.get(), 1) != 0)
        return shell::err("failed to bind 127.0.0.1:0 to find a free port: " + shell::os_error_text(errno));
    // The kernel fills `bound` with the address it actually assigned, including the chosen port.
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0)
        return shell::err("listener has no address: " + shell::os_error_text(errno));
    // sin_port is in network byte order; ntohs turns it into a host-order number before narrowing.
    return static_cast<uint16_t>(ntohs(bound.sin_port));
}

}  // namespace qv::sidecar

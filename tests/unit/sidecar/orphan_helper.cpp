// Stands in for the application in the orphan test: starts the ready fixture
// as the application does (from a pool task), prints the server's pid, and
// waits to be ended from outside.
#include "sidecar/sidecar_start.h"

#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <optional>
#include <unistd.h>

using namespace qv::sidecar;

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::optional<shell::Child> server;
    auto url = boost::asio::co_spawn(
                   shell::task_executor(),
                   [&]() -> shell::Task<bool> {
                       SidecarRegistrar keep = [&](shell::Child c, uint16_t) { server.emplace(std::move(c)); };
                       auto r = co_await spawn_sidecar_with(argv[1], std::move(keep));
                       co_return r.ok();
                   }(),
                   boost::asio::use_future)
                   .get();
    if (!url || !server) return 1;
    std::printf("%d\n", server->pid());
    std::fflush(stdout);
    for (;;) ::pause();
}

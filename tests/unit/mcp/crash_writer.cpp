// Test helper: rewrites the configuration file given as the only argument in a
// loop, alternating between two entries, until it is killed.
#include "mcp/config_writer.h"

#include <cstdio>

using namespace qv::mcp;

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const shell::Json a = {{"command", "/node/a"}, {"args", {"/server-a.cjs"}}};
    const shell::Json b = {{"command", "/node/b"}, {"args", {"/server-b.cjs"}}, {"type", "stdio"}};
    for (unsigned long i = 0;; ++i) {
        auto r = write_mcp_server_entry(argv[1], i % 2 ? b : a);
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().c_str());
            return 1;
        }
        // After the first complete write, so that every kill lands inside the loop
        // however slow the machine is.
        if (i == 0) {
            std::puts("started");
            std::fflush(stdout);
        }
    }
}

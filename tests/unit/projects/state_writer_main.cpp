// Loops set_active_project's body until killed, so a test can kill it at
// random moments. HOME comes from the environment; argv[1] prefixes the paths.
#include "projects/active_project.h"

#include <cstdio>
#include <string>

using namespace qv::projects;

int main(int argc, char** argv) {
    std::string prefix = argc > 1 ? argv[1] : "/w";
    for (unsigned long i = 0;; ++i) {
        auto r = qv::projects::write_active_project(prefix + "/" + std::to_string(i % 50));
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

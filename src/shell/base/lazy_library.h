// A shared library opened when first needed rather than linked: a library
// linked to the executable is mapped, relocated and initialised at every
// start, with all of its own dependencies, whether or not the run uses it.
#pragma once

#include <dlfcn.h>

#include <string>

namespace shell {

// Resolves a library's entry points by name into function pointers.
class LibrarySymbols {
public:
    explicit LibrarySymbols(void* lib) : lib_(lib) {}
    template <class Fn>
    void operator()(Fn& fn, const char* name) {
        fn = reinterpret_cast<Fn>(::dlsym(lib_, name));
        all_ = all_ && fn != nullptr;
    }
    bool all() const { return all_; }

private:
    void* lib_;
    bool all_ = true;
};

// Opens `soname` and has `fill(symbols, api)` resolve its entry points. The
// result lives as long as the process (so does the library); null, with
// `failure` naming why, when the library or one of the entry points is
// missing. `what` names the library in that text ("the HTTP library").
// Meant for a function-local static, which makes it once per process.
template <class Api, class Fill>
const Api* open_library(const char* soname, const char* what, Fill fill, std::string& failure) {
    void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* why = ::dlerror();
        failure = std::string(what) + " " + soname + " could not be loaded: " + (why ? why : "unknown error");
        return nullptr;
    }
    auto* api = new Api{};
    LibrarySymbols sym(lib);
    fill(sym, *api);
    if (!sym.all()) {
        failure = std::string(what) + " " + soname + " lacks an entry point this build needs";
        delete api;
        ::dlclose(lib);
        return nullptr;
    }
    return api;
}

}  // namespace shell

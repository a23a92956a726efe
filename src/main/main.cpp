// Process entry: builds the async runtime, assembles the shell, loads the
// application context on a thread of its own, and hands the main thread to
// the shell's event loop for the rest of the process's life.

#include "main/build_app_context.h"
#include "main/commands.h"
#include "main/embedded_assets.h"
#include "main/setup.h"
#include "main/window_events.h"
#include "cloud/deep_link.h"
#include "shell/app/builder.h"
#include "shell/plugins/deep_link.h"
#include "shell/plugins/dialog_plugin.h"
#include "shell/plugins/opener.h"
#include "shell/plugins/updater.h"
#include "shell/process/child.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

namespace qv::app {

#ifdef QV_TEST_HOST
// The test host's setup: the application's own, plus windows that a test asks for.
shell::Result<void> test_host_setup(shell::AppHandle& app);
#define QV_SETUP_HOOK test_host_setup
#else
#define QV_SETUP_HOOK setup_app
#endif

namespace {

[[noreturn]] void fail_start(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

struct ContextJob {
    std::optional<shell::Result<shell::AppContext>> result;
};

void* context_thread(void* p) {
    auto* job = static_cast<ContextJob*>(p);
#ifdef QV_BREAK_CONTEXT_FOR_TESTS
    // A test build whose context creation fails, to check how start-up ends then.
    job->result.emplace(shell::err("the development URL does not parse"));
#else
    job->result.emplace(build_app_context(embedded_assets()));
#endif
    return nullptr;
}

// Runs build_app_context on a thread with an 8 MiB stack, whatever the main
// thread's stack size is.
shell::AppContext load_context() {
    ContextJob job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
    pthread_t tid;
    if (rc == 0) rc = pthread_create(&tid, &attr, context_thread, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) fail_start("unable to create thread with 8MiB stack: " + shell::os_error_text(rc));
    pthread_setname_np(tid, "qv-context");
    pthread_join(tid, nullptr);
    if (!job.result || !*job.result) {
        std::fprintf(stderr, "[quorvale] building the application context failed: %s\n",
                     job.result ? job.result->error().c_str() : "no result");
        fail_start("[quorvale] the generated application context failed during its creation");
    }
    return std::move(job.result->value());
}

// Says how many, never what: one may carry a code or a token. Also said by a
// second start that only hands its links to the running application.
void say_links_left_out(size_t left_out, size_t opened) {
    cloud::diag_left_out(left_out, opened, "not links on the quorvale scheme, or over the limits");
}

// Everything from the builder to the event loop, in one go on the main thread.
void main_body() {
    shell::Builder builder;
    builder.plugin(std::make_unique<shell::dialog::DialogPlugin>())
        .plugin(std::make_unique<shell::UpdaterPlugin>())
        .plugin(std::make_unique<shell::DeepLinkPlugin>(say_links_left_out))
        .plugin(std::make_unique<shell::OpenerPlugin>());
    builder.invoke_handler(dispatch_command);
    builder.setup(QV_SETUP_HOOK);
    builder.on_window_event(handle_window_event);
    shell::AppContext context = load_context();
    if (auto r = builder.run(std::move(context)); !r)
        fail_start("[quorvale] error while running the application: " + r.error());
}

}  // namespace

}  // namespace qv::app

namespace {

// Before anything else of the process runs: the executable's pre-initialisers
// come before every library's initialiser, and WebKit's start a thread. The
// visible command line loses the links' queries (a sign-in link's code or
// token), which every local user could read there; the builder takes the
// arguments from the copy kept. What the dynamic loader's time before this
// leaves visible (and what the opener's own command line shows) is said in
// the README.
void hide_link_queries_at_load(int, char**, char**) { (void)shell::deep_link::launch_arguments(); }

}  // namespace

__attribute__((section(".preinit_array"), used)) static void (*const qv_hide_link_queries)(int, char**, char**) =
    hide_link_queries_at_load;

int main() {
    using namespace qv::app;
    // The runtime runs only the main body; its workers get no other work.
    std::optional<boost::asio::io_context> runtime;
    std::vector<std::thread> workers;
    try {
        runtime.emplace();
        auto guard = std::make_shared<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
            runtime->get_executor());
        unsigned n = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i) workers.emplace_back([&runtime, guard] { runtime->run(); });
        for (auto& w : workers) w.detach();
    } catch (const std::exception& e) {
        fail_start(std::string("[quorvale] failed to build the async runtime: ") + e.what());
    }
    main_body();
    return 0;
}

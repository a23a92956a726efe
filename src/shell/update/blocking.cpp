// The updater's blocking forms, for tests and benchmarks: each runs its
// asynchronous form on the task pool and waits for it. (Apart from the
// coroutines they wait for: g++ 12, seeing both in one unit, warns of a
// mismatched delete in the coroutine frames' allocator that is not there.)
#include "shell/update/updater.h"

#include <exception>
#include <future>
#include <memory>

namespace shell::update {

namespace {

template <class T>
Task<void> fulfil(Task<T> task, std::shared_ptr<std::promise<T>> done) {
    try {
        T value = co_await std::move(task);
        done->set_value(std::move(value));
    } catch (...) {
        done->set_exception(std::current_exception());
    }
}

// Never on a pool thread: the task needs one to run.
template <class T>
T wait_for(Task<T> task) {
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    spawn_task(fulfil(std::move(task), done));
    return result.get();
}

}  // namespace

Result<std::optional<Update>> Updater::check(const CheckOptions& options) const { return wait_for(check_async(options)); }

Result<std::shared_ptr<const std::string>> Update::download(const OnPiece& on_piece, const OnFinished& on_finished) const {
    return wait_for(download_async(on_piece, on_finished));
}

Result<UpdateResult> check_and_install(UpdaterInputs inputs) {
    return wait_for(check_and_install_async(std::move(inputs)));
}

}  // namespace shell::update

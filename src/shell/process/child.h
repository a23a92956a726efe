// Child processes with piped standard streams.
//
// A Child owns its process: destroying a Child whose process was not reaped
// kills it with SIGKILL and reaps it on a background thread. Every child also
// gets SIGKILL from the kernel when the application dies (PR_SET_PDEATHSIG),
// so no child outlives the application, however the application ends.
//
// A Child may be moved between threads but used by one thread at a time.
#pragma once

#include "shell/base/os_error.h"
#include "shell/base/result.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace shell {

// An owned file descriptor, closed on destruction.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset();
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

enum class Stdio { Inherit, Piped, Null };

struct Command {
    std::string program;              // run as given; PATH is not searched
    std::vector<std::string> args;    // without argv[0], which is the program
    std::optional<std::string> cwd;   // working folder; the parent's when absent
    std::vector<std::pair<std::string, std::string>> env;  // set on top of the inherited environment, in order
    Stdio in = Stdio::Inherit;
    Stdio out = Stdio::Inherit;
    Stdio err = Stdio::Inherit;
};

class Child {
public:
    Child() = default;
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    int pid() const { return pid_; }
    bool reaped() const { return reaped_; }

    // Pipes of the streams that were Piped; empty once taken.
    std::optional<Fd> take_stdin() { return take(in_); }
    std::optional<Fd> take_stdout() { return take(out_); }
    std::optional<Fd> take_stderr() { return take(err_); }

    // SIGKILL; an error text when the signal cannot be sent (or the child was reaped).
    Result<void> kill();
    // Waits for the end and reaps; gives the raw wait status.
    Result<int> wait();
    // Reaps when it has ended; gives the status then, nothing while it runs.
    Result<std::optional<int>> try_wait();

private:
    friend Result<Child> spawn_process(const Command&);
    static std::optional<Fd> take(std::optional<Fd>& f) { return std::exchange(f, std::nullopt); }
    void kill_and_reap_in_background();

    int pid_ = -1;
    bool reaped_ = true;
    std::optional<Fd> in_, out_, err_;
};

// Starts the process. The error text is the operating system's, for example
// "No such file or directory (os error 2)".
Result<Child> spawn_process(const Command& cmd);

}  // namespace shell

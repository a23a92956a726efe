/*
 * Starts a program in a forked process with each standard stream inherited, piped or tied to
 * /dev/null, and owns that process through a Child until it is reaped. spawn_process builds argv
 * and the merged environment before fork, forks, sets up the child's streams and folder, then
 * execs. A close-on-exec status pipe carries the child's errno back when setup or exec fails, and
 * closes with no data when exec succeeds. Child tracks pid_ and reaped_: kill, wait and try_wait
 * refuse once reaped_ is set, and destroying or move-assigning an unreaped Child sends SIGKILL and
 * leaves the reaping to a detached thread.
 */
#include "shell/process/child.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace shell {

void Fd::reset() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      reaped_(std::exchange(o.reaped_, true)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        kill_and_reap_in_background();
        pid_ = std::exchange(o.pid_, -1);
        reaped_ = std::exchange(o.reaped_, true);
        in_ = std::move(o.in_);
        out_ = std::move(o.out_);
        err_ = std::move(o.err_);
    }
    return *this;
}

Child::~Child() { kill_and_reap_in_background(); }

void Child::kill_and_reap_in_background() {
    in_.reset();
    out_.reset();
    err_.reset();
    // A default or moved-from Child has pid_ -1 and reaped_ true, so it has nothing to kill.
    if (reaped_ || pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int pid = pid_;
    // Set before the thread starts, so later wait or try_wait calls report ECHILD instead of
    // competing with the background waitpid.
    reaped_ = true;
    // The pid is captured by value because the Child may be gone before the thread runs.
    std::thread([pid] {
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

Result<void> Child::kill() {
    if (reaped_) return err(os_error_text(ESRCH));
    if (::kill(pid_, SIGKILL) != 0) return err(os_error_text(errno));
    return {};
}

Result<int> Child::wait() {
    if (reaped_) return err(os_error_text(ECHILD));
    int st = 0;
    for (;;) {
        pid_t r = ::waitpid(pid_, &st, 0);
        // Only a return of this pid ends the loop; EINTR retries, and any other error is returned
        // with reaped_ left false.
        if (r == pid_) break;
        if (r < 0 && errno == EINTR) continue;
        return err(os_error_text(errno));
    }
    reaped_ = true;
    return st;
}

Result<std::optional<int>> Child::try_wait() {
    if (reaped_) return err(os_error_text(ECHILD));
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r < 0) return err(os_error_text(errno));
    // A return of 0 under WNOHANG means the process still runs, so reaped_ stays false.
    if (r == 0) return std::optional<int>{};
    reaped_ = true;
    return std::optional<int>{st};
}

namespace {

struct PipePair {
    int r = -1, w = -1;
};

bool make_pipe(PipePair& p) {
    int fds[2];
    // Close-on-exec keeps the parent's pipe ends out of the executed program; dup2 onto 0, 1 or 2
    // gives copies without the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    p.r = fds[0];
    p.w = fds[1];
    return true;
}

void close_quiet(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

Result<Child> spawn_process(const Command& cmd) {
    // Everything the child needs is prepared here: after fork only
    // async-signal-safe calls are allowed.
    std::vector<std::string> argv_s;
    argv_s.push_back(cmd.program);
    argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_s;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        std::string_view key = kv.substr(0, eq);
        bool overridden = false;
        for (auto& [k, v] : cmd.env)
            if (k == key) overridden = true;
        if (!overridden) env_s.emplace_back(kv);
    }
    for (auto& [k, v] : cmd.env) env_s.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    PipePair in, out, errp, status;
    auto cleanup = [&] {
        for (int* fd : {&in.r, &in.w, &out.r, &out.w, &errp.r, &errp.w, &status.r, &status.w}) close_quiet(*fd);
    };
    // The status pipe is always made; errno comes from the pipe2 call that failed.
    if ((cmd.in == Stdio::Piped && !make_pipe(in)) || (cmd.out == Stdio::Piped && !make_pipe(out)) ||
        (cmd.err == Stdio::Piped && !make_pipe(errp)) || !make_pipe(status)) {
        int e = errno;
        cleanup();
        return err(os_error_text(e));
    }
    int null_fd = -1;
    if (cmd.in == Stdio::Null || cmd.out == Stdio::Null || cmd.err == Stdio::Null) {
        null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null_fd < 0) {
            int e = errno;
            cleanup();
            return err(os_error_text(e));
        }
    }
    const char* cwd = cmd.cwd ? cmd.cwd->c_str() : nullptr;
    // Read before fork so the child can tell whether this process has already died.
    pid_t parent = ::getpid();

    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        cleanup();
        close_quiet(null_fd);
        return err(os_error_text(e));
    }
    if (pid == 0) {
        // Child.
        auto fail = [&](int e) {
            ssize_t n [[maybe_unused]] = ::write(status.w, &e, sizeof e);
            ::_exit(127);
        };
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died before prctl would never send the death signal; a changed parent pid
        // shows that.
        if (::getppid() != parent) ::_exit(127);
        // Restore default signal handling the application may have changed.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        auto setup = [&](Stdio mode, int pipe_end, int target) {
            // Inherit maps to -1, which leaves the inherited descriptor in place.
            int src = mode == Stdio::Piped ? pipe_end : mode == Stdio::Null ? null_fd : -1;
            if (src >= 0 && ::dup2(src, target) < 0) fail(errno);
        };
        setup(cmd.in, in.r, 0);
        setup(cmd.out, out.w, 1);
        setup(cmd.err, errp.w, 2);
        if (cwd && ::chdir(cwd) != 0) fail(errno);
        ::execve(argv[0], argv.data(), envp.data());
        // Reached only when execve returns, which means it failed.
        fail(errno);
    }

    // Parent.
    close_quiet(null_fd);
    // The child's ends must close here: while status.w is open, the read below would never see end
    // of file on a successful exec.
    close_quiet(in.r);
    close_quiet(out.w);
    close_quiet(errp.w);
    close_quiet(status.w);
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(status.r, &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    close_quiet(status.r);

    Child c;
    c.pid_ = pid;
    c.reaped_ = false;
    // A full int means setup or exec failed; zero bytes means the write end closed on exec.
    if (n == sizeof child_errno) {
        // exec failed: reap the child now and report the reason.
        int st;
        // The failed child has already exited with 127; reaping it now leaves no zombie.
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        c.reaped_ = true;
        close_quiet(in.w);
        close_quiet(out.r);
        close_quiet(errp.r);
        return err(os_error_text(child_errno));
    }
    if (in.w >= 0) c.in_.emplace(in.w);
    if (out.r >= 0) c.out_.emplace(out.r);
    if (errp.r >= 0) c.err_.emplace(errp.r);
    return c;
}

}  // namespace shell

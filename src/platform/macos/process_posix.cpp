// POSIX child processes: posix_spawn with close-on-exec pipes, optionally in a new session
// so that the whole group can be ended together.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/errors.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace kestrune::platform {
namespace {

// Both ends are close-on-exec. The dup2 actions in start put copies at 0 and 1, which do not carry
// that flag, so the child keeps those.
void make_pipe(int fds[2]) {
    if (::pipe(fds) != 0) throw IoError(std::string("pipe: ") + std::strerror(errno));
    for (int i = 0; i < 2; ++i) ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
}

// The -1 makes a second close harmless, and it is the mark write_input and read_output test.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// input_mutex_ guards in_ and mutex_ guards status_. They are separate so that a write blocked on
// a full pipe does not hold up poll or kill. Destruction closes the pipes but neither ends nor
// reaps the child.
class PosixProcess final : public Process {
public:
    PosixProcess(pid_t pid, int in, int out, bool group) : pid_(pid), in_(in), out_(out), group_(group) {}
    ~PosixProcess() override {
        close_fd(in_);
        close_fd(out_);
    }

    long pid() const override { return pid_; }

    // The input is closed from another thread too (the end of a children's scope).
    void write_input(std::string_view data) override {
        std::lock_guard lock(input_mutex_);
        if (in_ < 0) throw IoError("write to child: input is closed");
        // A pipe may take only part of the data, so the loop goes on with the rest.
        while (!data.empty()) {
            ssize_t n = ::write(in_, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                throw IoError(std::string("write to child: ") + std::strerror(errno));
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Waits for a write in progress: closing under it would free the descriptor number for another
    // file while the write still uses it.
    void close_input() override {
        std::lock_guard lock(input_mutex_);
        close_fd(in_);
    }

    std::size_t read_output(char* buffer, std::size_t n) override {
        if (out_ < 0) return 0;
        for (;;) {
            ssize_t got = ::read(out_, buffer, n);
            if (got >= 0) return static_cast<std::size_t>(got);
            // A failed read counts as the end of the output.
            if (errno != EINTR) return 0;
        }
    }

    void close_output() override { close_fd(out_); }

    std::optional<int> poll() override {
        std::lock_guard lock(mutex_);
        return reap(WNOHANG);
    }

    std::optional<int> wait_for(Duration timeout) override {
        static const SteadyClock steady;
        return wait_by_looking(*this, steady, timeout);
    }

    void kill() override {
        std::lock_guard lock(mutex_);
        // Once the child is reaped its pid may belong to another process. The lock keeps a reap
        // from slipping in between this test and the signal.
        if (!status_) ::kill(pid_, SIGKILL);
    }

    // The new session made the child's pid its group number too, hence the negative pid.
    void kill_group() override {
        std::lock_guard lock(mutex_);
        // The group outlives its leader: children of the core may still be in it.
        if (group_) ::kill(-pid_, SIGKILL);
        else if (!status_) ::kill(pid_, SIGKILL);
    }

private:
    // Call with mutex_ held. waitpid reports an ended child once, so the result is kept for later
    // calls; with WNOHANG a running child gives 0 and status_ stays empty.
    std::optional<int> reap(int options) {
        if (status_) return status_;
        int raw = 0;
        pid_t r;
        do {
            r = ::waitpid(pid_, &raw, options);
        } while (r < 0 && errno == EINTR);
        if (r == pid_) {
            // Exit code 3 gives 3; death by SIGKILL (9) gives -9.
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? -WTERMSIG(raw) : -1;
        } else if (r < 0) {
            status_ = -1;  // not our child any more (reaped elsewhere)
        }
        return status_;
    }

    pid_t pid_;
    int in_, out_;
    bool group_;
    std::mutex input_mutex_;
    std::mutex mutex_;
    std::optional<int> status_;
};

}  // namespace

std::unique_ptr<Process> Process::start(const ProcessOptions& launch) {
    static std::once_flag ignore_sigpipe;
    // Holds for the whole process: writing to a child that has gone then fails with EPIPE, which
    // write_input turns into an IoError, instead of ending this process.
    std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
    if (launch.argv.empty()) throw IoError("no program");

    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (launch.stdin_pipe) make_pipe(in);
    if (launch.stdout_pipe) make_pipe(out);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (launch.stdin_pipe) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (launch.stdout_pipe) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (!launch.stderr_inherit) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Ignored signals and the blocked mask survive an exec, so without these flags the child would
    // start with SIGPIPE ignored as it is here.
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (launch.new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);

    // An inherited entry gives way to an extra one of the same name, so no name from extra_env
    // appears twice. The "=" is part of the comparison: an extra PATH replaces "PATH=/bin" but
    // leaves "PATHS=x".
    std::vector<std::string> env_text;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        for (const auto& [name, value] : launch.extra_env)
            if (entry.substr(0, name.size() + 1) == name + "=") replaced = true;
        if (!replaced) env_text.emplace_back(entry);
    }
    for (const auto& [name, value] : launch.extra_env) env_text.push_back(name + "=" + value);
    // These arrays point into env_text and args, which must not change until the spawn returns.
    std::vector<char*> envp, argv;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = launch.argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    // argv[0] is taken as a path, without a PATH search. The error comes back as the result, not
    // in errno.
    int rc = ::posix_spawn(&pid, args[0].c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The child's ends must be closed here: with out[1] still open in this process, read_output
    // would never see the end of the output.
    if (launch.stdin_pipe) ::close(in[0]);
    if (launch.stdout_pipe) ::close(out[1]);
    if (rc != 0) {
        if (launch.stdin_pipe) ::close(in[1]);
        if (launch.stdout_pipe) ::close(out[0]);
        throw IoError(std::string("cannot start ") + args[0] + ": " + std::strerror(rc));
    }
    return std::make_unique<PosixProcess>(pid, launch.stdin_pipe ? in[1] : -1, launch.stdout_pipe ? out[0] : -1,
                                          launch.new_session);
}

}  // namespace kestrune::platform

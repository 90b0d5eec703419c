#include "support/sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "channel/channel.h"

namespace fs = std::filesystem;

static std::string drain(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

run_result run_program(const std::string &path, const std::vector<std::string> &argv)
{
    run_result result;
    int out[2], err[2];
    if (pipe(out) < 0 || pipe(err) < 0)
        return result;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(path.c_str(), args.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    // Read both pipes without deadlocking on a full one.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *texts[2] = {&result.out, &result.err};
    int open_count = 2;
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && fds[i].revents) {
                char buf[4096];
                ssize_t n = read(fds[i].fd, buf, sizeof(buf));
                if (n > 0) {
                    texts[i]->append(buf, static_cast<size_t>(n));
                } else {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open_count;
                }
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string read_file(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    std::string text = drain(fd);
    close(fd);
    return text;
}

void make_dirs(const std::string &path)
{
    std::error_code ec;
    fs::create_directories(path, ec);
}

void write_file(const std::string &path, const std::string &content, mode_t mode)
{
    make_dirs(fs::path(path).parent_path());
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << content;
    }
    chmod(path.c_str(), mode);
}

void remove_tree(const std::string &path)
{
    std::error_code ec;
    fs::remove_all(path, ec);
}

bool path_exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void reset_sandbox()
{
    remove_tree(DMT_TEST_SANDBOX_ROOT);
    make_dirs(fs::path(DMT_CONFIG_PATH).parent_path());
    make_dirs(fs::path(DMT_WAKE_TRIGGER_TOOL).parent_path());
    make_dirs(fs::path(DMT_LOCK_DIR).parent_path());
    // Like /tmp: anyone may write there, and only remove what they own.
    chmod(fs::path(DMT_LOCK_DIR).parent_path().c_str(), 01777);
}

static void sleep_ms(int ms)
{
    timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

bool daemon_under_test::start(const std::function<void()> &in_child)
{
    log_path = std::string(DMT_TEST_SANDBOX_ROOT) + "/daemon.log";
    make_dirs(DMT_TEST_SANDBOX_ROOT);
    int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0)
        return false;
    pid = fork();
    if (pid == 0) {
        dup2(log, 1);
        dup2(log, 2);
        if (in_child)
            in_child();
        execl(DMT_TEST_EXE, "dormi-tools", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(log);
    // The daemon is up once a connect to its name succeeds.
    for (int i = 0; i < 500; ++i) {
        int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr;
        memset(&addr, 0, sizeof(addr));
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path + 1, DMT_SOCKET_NAME, strlen(DMT_SOCKET_NAME));
        int rc = connect(fd, reinterpret_cast<sockaddr *>(&addr), socket_address_length());
        close(fd);
        if (rc == 0)
            return true;
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = 0;
            return false;
        }
        sleep_ms(10);
    }
    return false;
}

int daemon_under_test::stop()
{
    if (pid <= 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) != pid) {
        send_datagram("quit");
        for (int i = 0; i < 1000; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid)
                break;
            sleep_ms(10);
            if (i == 999) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
            }
        }
    }
    pid = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string daemon_under_test::output() const
{
    return read_file(log_path);
}

bool daemon_under_test::wait_for_output(const std::string &text, int timeout_ms) const
{
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
        if (output().find(text) != std::string::npos)
            return true;
        sleep_ms(10);
    }
    return false;
}

// The system call the daemon's process is blocked in, -1 when unknown.
static long blocking_call(pid_t pid)
{
    std::string text = read_file("/proc/" + std::to_string(pid) + "/syscall");
    return text.empty() || text[0] < '0' || text[0] > '9' ? -1 : atol(text.c_str());
}

bool daemon_under_test::wait_idle(int timeout_ms) const
{
    return wait_until([&] { return blocking_call(pid) == SYS_recvmsg; }, timeout_ms);
}

bool daemon_under_test::wait_pausing(int timeout_ms) const
{
    return wait_until(
        [&] {
            long call = blocking_call(pid);
#ifdef SYS_nanosleep
            if (call == SYS_nanosleep)
                return true;
#endif
            return call == SYS_clock_nanosleep;
        },
        timeout_ms);
}

bool wait_until(const std::function<bool()> &condition, int timeout_ms)
{
    for (int waited = 0;; waited += 5) {
        if (condition())
            return true;
        if (waited >= timeout_ms)
            return false;
        sleep_ms(5);
    }
}

daemon_under_test::~daemon_under_test()
{
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

int send_datagram(const std::string &bytes, size_t address_length)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path + 1, DMT_SOCKET_NAME, strlen(DMT_SOCKET_NAME));
    socklen_t len = address_length ? address_length : socket_address_length();
    ssize_t n = sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&addr), len);
    close(fd);
    return n == static_cast<ssize_t>(bytes.size()) ? 0 : -1;
}

std::string calls_log_path()
{
    return std::string(DMT_TEST_SANDBOX_ROOT) + "/calls.log";
}

std::string argv_log_path()
{
    return std::string(DMT_TEST_SANDBOX_ROOT) + "/argv.log";
}

static std::string tool_status_path()
{
    return std::string(DMT_TEST_SANDBOX_ROOT) + "/tool-status";
}

std::string tool_hook_path()
{
    return std::string(DMT_TEST_SANDBOX_ROOT) + "/tool-hook.sh";
}

void install_fake_tools()
{
    for (const char *path : {DMT_WAKE_TRIGGER_TOOL, DMT_ALARM_POWEROFF_TOOL, DMT_SLEEP_TOOL,
                             DMT_CONTAINER_START_TOOL}) {
        std::string name = fs::path(path).filename();
        std::string script =
            "#!/bin/sh\n"
            "line='" + name + "'\n"
            "args='" + name + "|'\n"
            "for a in \"$@\"; do line=\"$line $a\"; args=\"$args$a|\"; done\n"
            "printf '%s\\n' \"$line\" >> '" + calls_log_path() + "'\n"
            "printf '%s\\n' \"$args\" >> '" + argv_log_path() + "'\n"
            "printf '+ %s\\n' \"$line\"\n"
            "status=0\n"
            "if [ -f '" + tool_hook_path() + "' ]; then . '" + tool_hook_path() + "'; fi\n"
            "if [ -f '" + tool_status_path() + "' ]; then\n"
            "  while IFS='\t' read -r entry code; do\n"
            "    [ \"$entry\" = \"$line\" ] && status=$code\n"
            "  done < '" + tool_status_path() + "'\n"
            "fi\n"
            "exit $status\n";
        write_file(path, script, 0755);
    }
}

void set_tool_status(const std::string &line, int status)
{
    std::string text = read_file(tool_status_path());
    text += line + "\t" + std::to_string(status) + "\n";
    write_file(tool_status_path(), text);
}

std::vector<std::string> recorded_calls()
{
    std::vector<std::string> lines;
    std::istringstream in(read_file(calls_log_path()));
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

output_capture::output_capture()
{
    static int serial = 0;
    std::string base = std::string(DMT_TEST_SANDBOX_ROOT) + "/capture." + std::to_string(getpid()) +
                       "." + std::to_string(serial++);
    make_dirs(DMT_TEST_SANDBOX_ROOT);
    out_path = base + ".out";
    err_path = base + ".err";
    fflush(stdout);
    fflush(stderr);
    saved_out = dup(1);
    saved_err = dup(2);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    close(out);
    close(err);
}

run_result output_capture::finish()
{
    run_result r;
    if (saved_out < 0)
        return r;
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    saved_out = saved_err = -1;
    r.status = 0;
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return r;
}

output_capture::~output_capture()
{
    finish();
}

std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> children;
    std::error_code ec;
    for (const fs::directory_entry &entry : fs::directory_iterator("/proc", ec)) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string stat = read_file(entry.path().string() + "/stat");
        // The fields after the parenthesised name: state, then the parent id.
        size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent)
            children.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return children;
}

std::string join(const lines &l)
{
    std::string text;
    for (const std::string &line : l)
        text += line + "\n";
    return text;
}

lines concat(std::initializer_list<lines> parts)
{
    lines all;
    for (const lines &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

temp_dir::temp_dir()
{
    char pattern[] = "/tmp/dmt-test-XXXXXX";
    if (mkdtemp(pattern) != nullptr)
        path_ = pattern;
}

temp_dir::~temp_dir()
{
    if (!path_.empty())
        remove_tree(path_);
}

std::string temp_dir::file(const std::string &name, const std::string &content) const
{
    std::string path = path_ + "/" + name;
    write_file(path, content);
    return path;
}

bool can_act_as_other_users()
{
    return geteuid() == 0;
}

fake_updater::fake_updater(const char *name, uid_t uid)
{
    pid_t parent = getpid();
    pid = fork();
    if (pid == 0) {
        if (uid != static_cast<uid_t>(-1) && (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0))
            _exit(1);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(1);
        prctl(PR_SET_NAME, name);
        for (;;)
            pause();
    }
    // Wait until the new name shows.
    std::string comm = "/proc/" + std::to_string(pid) + "/comm";
    for (int i = 0; i < 400 && read_file(comm) != std::string(name) + "\n"; ++i)
        sleep_ms(5);
}

void fake_updater::end()
{
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = 0;
    }
}

fake_updater::~fake_updater()
{
    end();
}

// Loaded into a program under test with LD_PRELOAD: logs, in the order they happen in that
// process, every sync of a file (fsync, fdatasync with the file's path; syncfs and sync, which
// sync everything) and every POP3 QUIT the program sends on a socket. A test reads the log and
// checks that each copy was on disk before the QUIT that commits its deletion.
//
//   QUELL_SYNC_LOG=/path/to/log LD_PRELOAD=libquellsyncinterposer.so quellmail-cli clean ...
//
// Log lines: "<sequence> <what> <path>", what being fsync, fdatasync, syncfs, sync or quit.
// Without QUELL_SYNC_LOG nothing is logged. The log is written with raw system calls, so the
// interposed write() never calls itself.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

std::atomic<long> sequence{0};

void logLine(const char *what, int fd)
{
    const char *log = std::getenv("QUELL_SYNC_LOG");
    if (!log)
        return;
    char path[4096] = "-";
    if (fd >= 0) {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = ::readlink(link, path, sizeof path - 1);
        path[n > 0 ? n : 0] = '\0';
    }
    char line[4200];
    const int length =
        std::snprintf(line, sizeof line, "%ld %s %s\n", sequence.fetch_add(1), what, path);
    const int out =
        int(::syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (out < 0)
        return;
    ::syscall(SYS_write, out, line, size_t(length));
    ::syscall(SYS_close, out);
}

// A buffer on its way to a POP3 server that holds the QUIT command.
bool holdsQuit(const void *buffer, size_t size)
{
    const char *bytes = static_cast<const char *>(buffer);
    if (size >= 6 && std::memcmp(bytes, "QUIT\r\n", 6) == 0)
        return true;
    return size < 65536 && memmem(bytes, size, "\nQUIT\r\n", 7) != nullptr;
}

bool isSocket(int fd)
{
    int type = 0;
    socklen_t length = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0;
}

template <typename F> F real(const char *name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

int fsync(int fd)
{
    static auto next = real<int (*)(int)>("fsync");
    const int result = next(fd);
    if (result == 0)
        logLine("fsync", fd);
    return result;
}

int fdatasync(int fd)
{
    static auto next = real<int (*)(int)>("fdatasync");
    const int result = next(fd);
    if (result == 0)
        logLine("fdatasync", fd);
    return result;
}

int syncfs(int fd)
{
    static auto next = real<int (*)(int)>("syncfs");
    const int result = next(fd);
    if (result == 0)
        logLine("syncfs", fd);
    return result;
}

void sync()
{
    static auto next = real<void (*)()>("sync");
    next();
    logLine("sync", -1);
}

ssize_t write(int fd, const void *buffer, size_t size)
{
    static auto next = real<ssize_t (*)(int, const void *, size_t)>("write");
    if (holdsQuit(buffer, size) && isSocket(fd))
        logLine("quit", fd);
    return next(fd, buffer, size);
}

ssize_t send(int fd, const void *buffer, size_t size, int flags)
{
    static auto next = real<ssize_t (*)(int, const void *, size_t, int)>("send");
    if (holdsQuit(buffer, size))
        logLine("quit", fd);
    return next(fd, buffer, size, flags);
}

ssize_t sendto(int fd, const void *buffer, size_t size, int flags, const struct sockaddr *to,
               socklen_t length)
{
    static auto next =
        real<ssize_t (*)(int, const void *, size_t, int, const struct sockaddr *, socklen_t)>(
            "sendto");
    if (holdsQuit(buffer, size))
        logLine("quit", fd);
    return next(fd, buffer, size, flags, to, length);
}

ssize_t sendmsg(int fd, const struct msghdr *message, int flags)
{
    static auto next = real<ssize_t (*)(int, const struct msghdr *, int)>("sendmsg");
    for (size_t i = 0; i < size_t(message->msg_iovlen); ++i)
        if (holdsQuit(message->msg_iov[i].iov_base, message->msg_iov[i].iov_len)) {
            logLine("quit", fd);
            break;
        }
    return next(fd, message, flags);
}

} // extern "C"

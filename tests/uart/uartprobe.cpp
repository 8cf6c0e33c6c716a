// SPDX-License-Identifier: MIT
// nubo-uartprobe: the guest's tool for watching and holding the second serial port.
//
//   nubo-uartprobe lines            print DTR and RTS as the UART's modem-control register
//                                   holds them, read from its I/O port (opening the device
//                                   would raise both lines)
//   nubo-uartprobe waitup           wait (up to 5 s) until DTR and RTS are both up: the
//                                   program under test has opened the port
//   nubo-uartprobe mark N           write N (0 to 255) into the UART's scratch register, so
//                                   that the emulator's register trace can be cut into windows
//   nubo-uartprobe hold MODE DEV    open DEV as another program would (MODE flock: take the
//                                   flock; excl: set the exclusive mark; plain: neither), drop
//                                   DTR and RTS, print "ready", and on SIGTERM print what the
//                                   port looks like then and end
//   nubo-uartprobe dialer DEV LOCK CMD...
//                                   hold DEV as a dialer does (open, flock, the exclusive mark,
//                                   LOCK written with our process number), run CMD as our
//                                   child, then print its status and whether those claims and
//                                   the settings are as before
//   nubo-uartprobe tryopen DEV      open DEV and close it again; print "open ok" or the error
//   nubo-uartprobe runas UID CMD... run CMD as user and group UID with no other groups
//
// Only the second standard port (I/O 2F8h) is ever watched: it is the guest's ttyS1.

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/io.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr unsigned kBase = 0x2f8;
constexpr unsigned kModemControl = kBase + 4;
constexpr unsigned kScratch = kBase + 7;
constexpr int kMcrDtr = 0x01;
constexpr int kMcrRts = 0x02;

int usage() {
    std::fputs(
        "usage: nubo-uartprobe lines | waitup | mark N | hold flock|excl|plain DEV | tryopen DEV"
        " | dialer DEV LOCK CMD... | runas UID CMD...\n",
        stderr);
    return 2;
}

bool port_access() {
    if (ioperm(kBase, 8, 1) == 0) return true;
    std::fprintf(stderr, "nubo-uartprobe: ioperm: %s\n", std::strerror(errno));
    return false;
}

int lines() {
    if (!port_access()) return 1;
    int mcr = inb(kModemControl);
    std::printf("dtr=%d rts=%d mcr=0x%02x\n", (mcr & kMcrDtr) ? 1 : 0, (mcr & kMcrRts) ? 1 : 0,
                mcr);
    return 0;
}

int wait_up() {
    if (!port_access()) return 1;
    for (int i = 0; i < 500; ++i) {
        if ((inb(kModemControl) & (kMcrDtr | kMcrRts)) == (kMcrDtr | kMcrRts)) return 0;
        usleep(10'000);
    }
    std::fputs("nubo-uartprobe: DTR and RTS did not come up within 5 s\n", stderr);
    return 1;
}

int mark(const char* text) {
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || value < 0 || value > 255) return usage();
    if (!port_access()) return 1;
    outb(static_cast<unsigned char>(value), kScratch);
    return 0;
}

volatile sig_atomic_t stop_requested = 0;
void on_stop(int) {
    stop_requested = 1;
}

bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b) && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

int hold(const std::string& mode, const char* device) {
    if (mode != "flock" && mode != "excl" && mode != "plain") return usage();
    // The signal is blocked until the wait, so that one sent right after "ready" is not lost.
    sigset_t stop_set, old_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop_set, &old_set);
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, nullptr);

    int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        std::printf("open %s\n", std::strerror(errno));
        return 1;
    }
    if (mode == "flock" && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        std::printf("flock %s\n", std::strerror(errno));
        return 1;
    }
    if (mode == "excl" && ioctl(fd, TIOCEXCL) != 0) {
        std::printf("TIOCEXCL %s\n", std::strerror(errno));
        return 1;
    }
    int both = TIOCM_DTR | TIOCM_RTS;
    termios before{};
    if (ioctl(fd, TIOCMBIC, &both) != 0 || tcgetattr(fd, &before) != 0) {
        std::printf("setup %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    while (!stop_requested) sigsuspend(&old_set);

    int excl = -1;
    int lines = 0;
    termios after{};
    ioctl(fd, TIOCGEXCL, &excl);
    ioctl(fd, TIOCMGET, &lines);
    tcgetattr(fd, &after);
    std::printf("excl=%d dtr=%d rts=%d settings=%s\n", excl, (lines & TIOCM_DTR) ? 1 : 0,
                (lines & TIOCM_RTS) ? 1 : 0, same_settings(before, after) ? "same" : "changed");
    std::fflush(stdout);
    close(fd);
    return 0;
}

// True when flock() on `device` is held by another open of it than a new one.
bool flock_taken(const char* device) {
    int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK);  // root passes the mark
    if (fd < 0) return false;
    bool taken = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return taken;
}

int dialer(const char* device, const char* lock, char** command) {
    int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0) {
        std::printf("claim %s\n", std::strerror(errno));
        return 1;
    }
    char text[32];
    int n = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
    FILE* f = std::fopen(lock, "w");
    if (!f || std::fwrite(text, 1, static_cast<size_t>(n), f) != static_cast<size_t>(n) ||
        std::fclose(f) != 0) {
        std::printf("lock %s\n", std::strerror(errno));
        return 1;
    }
    termios before{};
    tcgetattr(fd, &before);
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        close(fd);
        execv(command[0], command);
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    int excl = -1;
    termios after{};
    ioctl(fd, TIOCGEXCL, &excl);
    tcgetattr(fd, &after);
    char content[64] = {};
    FILE* again = std::fopen(lock, "r");
    size_t got = again ? std::fread(content, 1, sizeof content - 1, again) : 0;
    if (again) std::fclose(again);
    std::printf(
        "status=%d excl=%d flock=%s lock=%s settings=%s\n",
        WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), excl,
        flock_taken(device) ? "held" : "free",
        got == static_cast<size_t>(n) && std::memcmp(content, text, got) == 0 ? "same" : "changed",
        same_settings(before, after) ? "same" : "changed");
    std::fflush(stdout);
    unlink(lock);
    close(fd);
    return 0;
}

int tryopen(const char* device) {
    int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        std::printf("open %s\n", errno == EBUSY ? "EBUSY" : std::strerror(errno));
        return 0;
    }
    close(fd);
    std::printf("open ok\n");
    return 0;
}

int runas(const char* id_text, char** command) {
    char* end = nullptr;
    long id = std::strtol(id_text, &end, 10);
    if (*id_text == '\0' || *end != '\0' || id <= 0 || command[0] == nullptr) return usage();
    if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(id)) != 0 ||
        setuid(static_cast<uid_t>(id)) != 0) {
        std::fprintf(stderr, "nubo-uartprobe: cannot become user %ld: %s\n", id,
                     std::strerror(errno));
        return 1;
    }
    execv(command[0], command);
    std::fprintf(stderr, "nubo-uartprobe: %s: %s\n", command[0], std::strerror(errno));
    return 127;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string what = argv[1];
    if (what == "lines" && argc == 2) return lines();
    if (what == "waitup" && argc == 2) return wait_up();
    if (what == "mark" && argc == 3) return mark(argv[2]);
    if (what == "hold" && argc == 4) return hold(argv[2], argv[3]);
    if (what == "tryopen" && argc == 3) return tryopen(argv[2]);
    if (what == "dialer" && argc >= 5) return dialer(argv[2], argv[3], argv + 4);
    if (what == "runas" && argc >= 4) return runas(argv[2], argv + 3);
    return usage();
}

// Scaffolding of the unit tests; see support.h.
#include "support.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace unit {
namespace {

// Set only by enterSandbox from buildRoot's result; resetSandbox aborts while it is false, and the
// fixtures read it through sandboxed().
bool inSandbox = false;
std::string problem = "private device root not set up";

// Proves we are inside our own root before anything is wiped.
constexpr const char* SANDBOX_MARK = "/.unit-sandbox";
// Pristine copies of the fakes, so a case may delete or break "/bin/setprop".
constexpr const char* PRISTINE = "/.fakes";
// The child's report pipe sits above the range that a detached worker
// closes, so detach cases can still report.
constexpr int REPORT_FD = 1100;

// Stores the failed step and the current errno text in problem, then returns false so callers can
// write "return fail(...)"; errno must still hold the failing call's value.
bool fail(const char* step) {
    problem = std::string("sandbox: ") + step + ": " + std::strerror(errno);
    return false;
}

// An empty or missing source returns false and leaves the destination untouched, so an empty file
// is never copied.
bool copyFile(const std::string& from, const std::string& to, mode_t mode) {
    std::string bytes = slurp(from);
    if (bytes.empty()) return false;
    put(to, bytes, mode);
    return true;
}

// Creates root+dir and binds the host's dir onto it recursively; a read-only bind needs the second
// remount, because the kernel ignores MS_RDONLY on the first bind.
bool bindInto(const std::string& root, const char* dir, bool readOnly) {
    std::string target = root + dir;
    if (mkdir(target.c_str(), 0755) != 0) return fail("mkdir");
    if (mount(dir, target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return fail(dir);
    if (readOnly &&
        mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        return fail("read-only remount");
    return true;
}

// Runs mkdir on each prefix that ends before a slash, then on the whole path: "/a/b" gives
// mkdir("/a") and then mkdir("/a/b"); errors such as EEXIST are ignored.
void mkdirs(const std::string& path, mode_t mode) {
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at == path.size() || path[at] == '/') mkdir(path.substr(0, at).c_str(), mode);
    }
}

// The order matters: the fakes are read from the host, the namespace is unshared and made private,
// then the tmpfs root is filled and entered with chroot.
bool buildRoot() {
    char cwd[PATH_MAX];
    // If getcwd fails, the run starts at "/" and no working directory is bound.
    if (!getcwd(cwd, sizeof cwd)) std::strcpy(cwd, "/");
    // Read before the tmpfs goes over "/tmp": a build under "/tmp" would
    // otherwise find its own fake commands hidden.
    const std::string setprop = slurp(FAKE_SETPROP);
    const std::string getprop = slurp(FAKE_GETPROP);
    if (setprop.empty() || getprop.empty()) {
        errno = ENOENT;
        return fail("fake commands not built");
    }
    if (unshare(CLONE_NEWNS) != 0) return fail("unshare");
    // With recursive MS_PRIVATE, mount events neither leak to the host nor arrive from it.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail("make / private");
    // The working directory may be hidden by the mounts below; bind it
    // through a descriptor so relative paths of the test run keep working.
    // Opened in the new namespace: a bind from a mount of another namespace
    // is refused (EINVAL).
    int here = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    // The new root is a tmpfs over the host's /tmp, which only this
    // namespace sees; it and everything in it vanish with the process.
    const std::string root = "/tmp";
    if (mount("unit-root", root.c_str(), "tmpfs", MS_NOSUID, "mode=0755") != 0)
        return fail("tmpfs");
    if (!bindInto(root, "/usr", true) || !bindInto(root, "/etc", true) ||
        !bindInto(root, "/dev", false) || !bindInto(root, "/proc", false))
        return false;
    // The links are relative, so after chroot they resolve to the read-only /usr bind.
    symlink("usr/lib", (root + "/lib").c_str());
    symlink("usr/lib64", (root + "/lib64").c_str());
    // The pristine copies sit outside every directory resetSandbox wipes, so they survive any
    // case.
    mkdir((root + PRISTINE).c_str(), 0755);
    put(root + PRISTINE + "/setprop", setprop, 0755);
    put(root + PRISTINE + "/getprop", getprop, 0755);
    // For example, cwd "/home/u/b" becomes "/tmp/home/u/b" before chroot, and after chroot
    // "/home/u/b" reaches the bound directory.
    std::string work = std::string(cwd) == "/" ? "" : root + cwd;
    if (!work.empty() && here >= 0) {
        mkdirs(work, 0755);
        std::string source = "/proc/self/fd/" + std::to_string(here);
        // If the bind fails, work is cleared so chdir goes to "/" and not to an empty directory.
        if (mount(source.c_str(), work.c_str(), nullptr, MS_BIND, nullptr) != 0) work.clear();
    }
    if (here >= 0) close(here);
    // resetSandbox wipes nothing unless this marker is found at "/".
    put(root + SANDBOX_MARK, "");
    if (chroot(root.c_str()) != 0) return fail("chroot");
    if (chdir(work.empty() ? "/" : cwd) != 0) return fail("chdir");
    return true;
}

// Resolves the descriptor through its /proc link and returns "" when that fails; the write and
// fsync replacements match suffixes against this path.
std::string fdPath(int fd) {
    char link[64], path[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    return n > 0 ? std::string(path, n) : std::string();
}

// An empty tail never matches, so an empty suffix in Faults arms nothing.
bool endsWith(const std::string& text, const std::string& tail) {
    return !tail.empty() && text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

Faults faultState;
// Paths of directories passed to fsync, in call order, since the last clearFaults.
std::vector<std::string> directoryFsyncs;

}  // namespace

// When the hard limit allows it, raises the soft descriptor limit just past REPORT_FD so that
// inChild's dup3 onto it can succeed; this happens even without root.
void enterSandbox() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur <= REPORT_FD &&
        files.rlim_max > REPORT_FD) {
        files.rlim_cur = REPORT_FD + 1;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    if (geteuid() != 0) {
        problem = "needs root for a private mount namespace";
        return;
    }
    inSandbox = buildRoot();
    if (inSandbox) resetSandbox();
}

bool sandboxed() { return inSandbox; }
const std::string& sandboxProblem() { return problem; }

void resetSandbox() {
    struct stat st {};
    // Aborting here keeps a failed or skipped chroot from deleting the host's /bin or /tmp.
    if (!inSandbox || lstat(SANDBOX_MARK, &st) != 0) std::abort();  // never wipe a host tree
    for (const char* dir : {"/bin", "/data", "/res", "/fake", "/tmp"}) removeTree(dir);
    mkdir("/bin", 0755);
    copyFile(std::string(PRISTINE) + "/setprop", "/bin/setprop", 0755);
    copyFile(std::string(PRISTINE) + "/getprop", "/bin/getprop", 0755);
    mkdirs("/data/tavrine-app", 0755);
    mkdirs("/res/lib", 0755);
    mkdirs("/res/ui", 0755);
    put("/res/lib/libzkgui.so", std::string("\x7f") + "ELF stock");
    mkdir("/fake", 0755);
    mkdir("/tmp", 0755);
    // chmod gives the new /tmp the usual sticky, world-writable mode.
    chmod("/tmp", 01777);
}

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// O_NOFOLLOW makes a symlink yield "", and O_NONBLOCK keeps the open of a FIFO that has no writer
// from blocking; a read error ends the loop with what was read so far.
std::string slurp(const std::string& path) {
    std::string bytes;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return bytes;
    char piece[8192];
    ssize_t n;
    while ((n = ::read(fd, piece, sizeof piece)) > 0) bytes.append(piece, n);
    close(fd);
    return bytes;
}

// Unlinking first means a planted symlink, hard link or FIFO is replaced rather than written
// through. fchmod applies mode despite the umask. A failed ASSERT returns from this function only.
void put(const std::string& path, const std::string& bytes, mode_t mode) {
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << path;
    fchmod(fd, mode);
    close(fd);
}

// FTW_DEPTH removes children before their directory, FTW_PHYS removes links without following
// them, and FTW_MOUNT stays on one filesystem. Errors are ignored, and at most 16 descriptors are
// held open.
void removeTree(const std::string& path) {
    nftw(
        path.c_str(),
        [](const char* p, const struct stat*, int, FTW*) {
            remove(p);
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

int openDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    int count = 0;
    while (readdir(dir)) ++count;
    closedir(dir);
    return count - 3;  // ".", ".." and the directory's own descriptor
}

// For example, the bytes "2\0a\0b\0" yield one call {"a","b"}.
std::vector<std::vector<std::string>> calls(const char* log) {
    // Each call: the argument count, then every argument, all zero-terminated.
    std::vector<std::vector<std::string>> found;
    std::string bytes = slurp(log);
    size_t at = 0;
    auto next = [&]() {
        size_t end = bytes.find('\0', at);
        if (end == std::string::npos) end = bytes.size();
        std::string field = bytes.substr(at, end - at);
        // A field with no final terminator leaves at at size()+1, which stops both loops.
        at = end + 1;
        return field;
    };
    while (at < bytes.size()) {
        // A count that is not a number parses as 0 and gives an empty call.
        int count = std::atoi(next().c_str());
        std::vector<std::string> args;
        for (int i = 0; i < count && at <= bytes.size(); ++i) args.push_back(next());
        found.push_back(args);
    }
    return found;
}

std::string flag(bool on) { return on ? "1" : "0"; }

const char* entryName(Entry entry) {
    static const char* const names[] = {"missing",  "regular",      "symlink",   "dangling",
                                        "hardLink", "foreignOwner", "directory", "fifo",
                                        "fifoOpen", "socket",       "device",
                                        "halfRenamed"};
    // The array is indexed by the enumerator's value, so the names must stay in the enum's order.
    return names[static_cast<int>(entry)];
}

// gtest finds this by argument-dependent lookup and prints Entry parameters by name.
void PrintTo(Entry entry, std::ostream* out) { *out << entryName(entry); }

int plant(Entry entry, const std::string& path, const std::string& victim) {
    // The victim is rewritten first, so each case starts from known victim bytes.
    put(victim, VICTIM_BYTES);
    int fd = -1;
    switch (entry) {
        case Entry::missing: break;
        case Entry::regular:  // a stale file of our own, longer than any new content
            put(path, std::string(6000, 'S'), 0600);
            break;
        case Entry::symlink: EXPECT_EQ(symlink(victim.c_str(), path.c_str()), 0); break;
        case Entry::dangling:
            EXPECT_EQ(symlink((victim + "-absent").c_str(), path.c_str()), 0);
            break;
        case Entry::hardLink:
        // Both cases give victim a second link at path.
        case Entry::halfRenamed: EXPECT_EQ(link(victim.c_str(), path.c_str()), 0); break;
        case Entry::foreignOwner:
            put(path, VICTIM_BYTES, 0600);
            EXPECT_EQ(chown(path.c_str(), 4242, 4242), 0);
            break;
        case Entry::directory: EXPECT_EQ(mkdir(path.c_str(), 0755), 0); break;
        case Entry::fifo: EXPECT_EQ(mkfifo(path.c_str(), 0600), 0); break;
        case Entry::fifoOpen:
            EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
            // O_RDWR holds both ends, so the open doesn't block and the written bytes stay in the
            // FIFO; the descriptor goes back to the caller.
            fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            EXPECT_EQ(::write(fd, "7\n", 2), 2);
            break;
        case Entry::socket: {
            fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // A path longer than sun_path is cut to fit.
            std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
            EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
            break;
        }
        case Entry::device:  // a twin of "/dev/null": it opens for writing, and fsync refuses it
            EXPECT_EQ(mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0)
                << std::strerror(errno);
            break;
    }
    return fd;
}

// The child runs body, writes the returned string to the report descriptor and leaves through
// _exit; the parent reads until EOF or the deadline.
Child inChild(const std::function<std::string()>& body, int timeoutMs) {
    Child child;
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) return child;
    // Flushing first keeps buffered stdio output from being written twice, once by each process.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(pipeEnds[0]);
        // If dup3 fails, the child reports through its original pipe end.
        int report = dup3(pipeEnds[1], REPORT_FD, O_CLOEXEC) == REPORT_FD ? REPORT_FD : pipeEnds[1];
        if (report != pipeEnds[1]) close(pipeEnds[1]);
        std::string out = body();
        // A raw system call, so faults armed in the write replacement can't change the report.
        ssize_t ignored = syscall(SYS_write, report, out.data(), out.size());
        (void)ignored;
        _exit(0);
    }
    close(pipeEnds[1]);
    if (pid < 0) {
        close(pipeEnds[0]);
        return child;
    }
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool eof = false;
    while (!eof) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Milliseconds since start: from 5.900 s to 7.100 s it gives 2000 + (-800) = 1200.
        long spent = (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
        if (spent >= timeoutMs) break;
        pollfd wait{pipeEnds[0], POLLIN, 0};
        // A timeout or an interrupted poll loops back to check the deadline again.
        if (poll(&wait, 1, static_cast<int>(timeoutMs - spent)) <= 0) continue;
        char piece[4096];
        ssize_t n = ::read(pipeEnds[0], piece, sizeof piece);
        // EOF comes only after every process holding the write end has closed it, including
        // descendants; a read error also counts as the end.
        if (n > 0)
            child.out.append(piece, n);
        else
            eof = true;
    }
    close(pipeEnds[0]);
    // A child still running at the deadline is killed, so waitpid cannot hang on it.
    if (!eof) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // Running past the deadline, a signal or a nonzero status each make this false.
    child.finished = eof && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return child;
}

Faults& faults() { return faultState; }

void clearFaults() {
    faultState = Faults{};
    directoryFsyncs.clear();
}

std::vector<std::string> flushedDirectories() { return directoryFsyncs; }

void Scratch::SetUp() {
    // A fixed umask keeps the modes of created files the same from run to run.
    umask(022);
    char pattern[] = "/tmp/unit-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr) << std::strerror(errno);
    dir = pattern;
    clearFaults();
    alarm(20);  // a hang ends the case (and the run) with SIGALRM instead of never
}

void Scratch::TearDown() {
    // Cancelled first, so a slow teardown isn't ended by the case's alarm.
    alarm(0);
    clearFaults();
    // Clears the variables that cases set for the fake commands, so they don't leak into the next
    // case.
    for (const char* name :
         {"FAKE_SETPROP_EXIT", "FAKE_SETPROP_SIGNAL", "FAKE_GETPROP_EXIT", "FAKE_GETPROP_DELAY_MS"})
        unsetenv(name);
    signal(SIGCHLD, SIG_DFL);
    if (!dir.empty()) removeTree(dir);
}

void Sandboxed::SetUp() {
    // Only a run without root may skip: as root a broken sandbox would
    // otherwise pass the whole suite as skipped.
    if (!sandboxed() && geteuid() == 0) FAIL() << sandboxProblem();
    if (!sandboxed()) GTEST_SKIP() << sandboxProblem();
    // Reset before Scratch::SetUp, so the scratch directory is made in the fresh /tmp instead of
    // being wiped.
    resetSandbox();
    Scratch::SetUp();
}

}  // namespace unit

// Fault injection: these definitions take the place of libc's for every
// call made from this binary, the statically linked library included.
extern "C" ssize_t write(int fd, const void* bytes, size_t count) {
    using unit::WriteFault;
    const unit::Faults& armed = unit::faultState;
    // Faults match on the descriptor's current path; when nothing is armed, the call goes straight
    // to the system call.
    if (armed.write != WriteFault::none && unit::endsWith(unit::fdPath(fd), armed.writeSuffix)) {
        if (armed.write == WriteFault::fail) {
            errno = EIO;
            return -1;
        }
        if (armed.write == WriteFault::zero) return 0;
        // A 10-byte write returns 3, so the caller must loop: 3, 3, 3 and then 1.
        if (count > 3) count = 3;  // shortPieces: at most three bytes per call
    }
    return syscall(SYS_write, fd, bytes, count);
}

extern "C" int fsync(int fd) {
    std::string path = unit::fdPath(fd);
    struct stat st {};
    // Recorded before the fault check, so a failing directory fsync still appears in
    // flushedDirectories.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) unit::directoryFsyncs.push_back(path);
    if (unit::endsWith(path, unit::faultState.fsyncSuffix)) {
        errno = EIO;
        return -1;
    }
    // Uses the raw system call because this definition replaces libc's fsync.
    return static_cast<int>(syscall(SYS_fsync, fd));
}

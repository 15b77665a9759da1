// Holds TCP port 80 of the clock for a number of device seconds, as a
// stray server would; prints "bound" once it holds the port.
// "--connect SECONDS": a browser on the clock's page instead. Connects to
// port 80, prints "connected", sends nothing and closes once the server
// closed (or the seconds are over), which leaves the server's side of the
// connection in TIME-WAIT.
#include "simcore.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int browse(double seconds) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(80);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int err = errno;
        sim::event("portholder", std::string("port 80 connect failed: ") + std::strerror(err));
        std::printf("failed %s\n", std::strerror(err));
        return 1;
    }
    sim::event("portholder", "connected to port 80");
    std::printf("connected\n");
    std::fflush(stdout);
    // poll's timeout is scaled by libfaketime like every sleep here.
    pollfd watch {fd, POLLIN, 0};
    char byte;
    const bool closed = poll(&watch, 1, static_cast<int>(seconds * 1000)) == 1 &&
                        read(fd, &byte, 1) == 0;
    close(fd);
    sim::event("portholder", closed ? "port 80 connection closed by the server"
                                    : "port 80 connection left");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::string(argv[1]) == "--connect") return browse(std::atof(argv[2]));
    double seconds = argc > 1 ? std::atof(argv[1]) : 0;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(80);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0) {
        int err = errno;
        sim::event("portholder", std::string("port 80 bind failed: ") + std::strerror(err));
        std::printf("failed %s\n", std::strerror(err));
        return 1;
    }
    sim::event("portholder", "port 80 held for " + std::to_string(seconds) + " s");
    std::printf("bound\n");
    std::fflush(stdout);
    sim::sleepSeconds(seconds);
    close(fd);
    sim::event("portholder", "port 80 released");
    return 0;
}

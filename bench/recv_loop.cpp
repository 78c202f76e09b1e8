// The floor for a plain HTTP download on loopback: one GET, then recv()
// into a buffer as large as speed's until the server closes, nothing else.
// What speed costs beyond this is the price of its HTTP client and loop.
// With "poll", the socket does not block and each read that empties it is
// followed by a wait in poll(), as in any client that waits on several
// sockets and its own time at once: the floor for such a client.
//   recv_loop HOST PORT PATH [poll]
// Prints the bytes received (head and body).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 4 && !(argc == 5 && std::strcmp(argv[4], "poll") == 0)) {
        std::fprintf(stderr, "usage: recv_loop HOST PORT PATH [poll]\n");
        return 2;
    }
    const bool waitInPoll = argc == 5;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
    if (inet_pton(AF_INET, argv[1], &address.sin_addr) != 1) {
        std::fprintf(stderr, "recv_loop: not an IPv4 address: %s\n", argv[1]);
        return 2;
    }
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    if (socket < 0 || connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("recv_loop: connect");
        return 1;
    }
    const std::string request = std::string("GET ") + argv[3] + " HTTP/1.1\r\nHost: " + argv[1] +
                                "\r\nConnection: close\r\n\r\n";
    if (send(socket, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
        std::perror("recv_loop: send");
        return 1;
    }
    if (waitInPoll && fcntl(socket, F_SETFL, O_NONBLOCK) != 0) {
        std::perror("recv_loop: fcntl");
        return 1;
    }
    std::vector<char> buffer(256 * 1024);
    long long total = 0;
    bool wait = waitInPoll;
    for (;;) {
        if (wait) {
            pollfd ready{socket, POLLIN, 0};
            poll(&ready, 1, -1);
        }
        const ssize_t got = recv(socket, buffer.data(), buffer.size(), 0);
        if (got < 0 && waitInPoll && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            wait = true;
            continue;
        }
        if (got < 0) {
            std::perror("recv_loop: recv");
            return 1;
        }
        if (got == 0) {
            break;
        }
        total += got;
        wait = waitInPoll && static_cast<std::size_t>(got) < buffer.size();
    }
    close(socket);
    std::printf("%lld\n", total);
    return 0;
}

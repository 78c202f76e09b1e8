// A fixed delay and random loss for the packets a TUN device hands us, for
// shaped-link benchmarks on kernels without netem. tc steers a veth's
// ingress into the TUN device; each packet is held here for the delay and
// then written back, which delivers it to the namespace's stack as if it had
// just arrived. Packets come out in the order they went in.
//   delay_line TUN-NAME DELAY-MS LOSS-PERCENT [SEED]
// Runs until SIGTERM or SIGINT, then prints how late packets left.
// With no loss, the device takes segmentation offload, so the kernel hands
// over TCP segments of up to 64 KiB in one piece: one read and one write per
// 40-odd packets, which keeps up with 1 Gbit/s on a busy machine. With loss,
// each packet of the wire's size is kept or dropped on its own.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

volatile sig_atomic_t stopping = 0;

void onSignal(int)
{
    stopping = 1;
}

std::int64_t nowNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Packets of the wire's size (MTU 1500), or offloaded segments of up to
// 64 KiB behind a virtio-net header; either way over 100 ms at 1 Gbit/s
// even when the segments come small. The counts of overflows say if not.
constexpr std::size_t smallSlot = 2048;
constexpr std::size_t largeSlot = 65536 + 64;

struct Slot {
    std::int64_t due;
    std::uint32_t length;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s TUN-NAME DELAY-MS LOSS-PERCENT [SEED]\n", argv[0]);
        return 2;
    }
    const std::int64_t delay = static_cast<std::int64_t>(std::atof(argv[2]) * 1e6);
    const double loss = std::atof(argv[3]) / 100.0;
    std::mt19937_64 random(argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);

    const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::perror("open /dev/net/tun");
        return 1;
    }
    ifreq request{};
    const bool offload = loss <= 0.0;
    request.ifr_flags = IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0);
    std::strncpy(request.ifr_name, argv[1], IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &request) < 0) {
        std::perror("TUNSETIFF");
        return 1;
    }
    // Offloads outlive the descriptor on a persistent device: set them either way.
    if (ioctl(fd, TUNSETOFFLOAD, offload ? TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 : 0) < 0) {
        std::perror("TUNSETOFFLOAD");
        return 1;
    }
    const std::size_t slotSize = offload ? largeSlot : smallSlot;
    const std::size_t slotCount = offload ? 2048 : 1 << 16;
    // Sleeps end within microseconds of their deadline, not the default 50.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    struct sigaction action{};
    action.sa_handler = onSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    std::vector<unsigned char> data(slotCount * slotSize);
    std::vector<Slot> slots(slotCount);
    std::size_t head = 0;  // oldest packet held
    std::size_t held = 0;
    std::uint64_t passed = 0, dropped = 0, overflowed = 0, oversized = 0;
    // Lateness in microseconds, bucketed up to 100 ms.
    std::vector<std::uint64_t> late(100001);
    std::vector<unsigned char> scratch(largeSlot + 4096);

    while (!stopping) {
        // Send everything that is due.
        std::int64_t now = nowNs();
        while (held > 0 && slots[head].due <= now) {
            const Slot& slot = slots[head];
            if (write(fd, &data[head * slotSize], slot.length) >= 0) {
                ++passed;
                ++late[std::min<std::int64_t>((now - slot.due) / 1000, 100000)];
            }
            head = (head + 1) % slotCount;
            --held;
            now = nowNs();
        }
        // Take in whatever has arrived.
        for (;;) {
            const ssize_t got = read(fd, scratch.data(), scratch.size());
            if (got <= 0) {
                break;
            }
            if (uniform(random) < loss) {
                ++dropped;
                continue;
            }
            if (static_cast<std::size_t>(got) > slotSize) {
                ++oversized;
                continue;
            }
            if (held == slotCount) {
                ++overflowed;
                continue;
            }
            const std::size_t tail = (head + held) % slotCount;
            std::memcpy(&data[tail * slotSize], scratch.data(), static_cast<std::size_t>(got));
            slots[tail] = {nowNs() + delay, static_cast<std::uint32_t>(got)};
            ++held;
        }
        // Wait for the next packet or the next deadline.
        pollfd ready{fd, POLLIN, 0};
        timespec wait{1, 0};
        if (held > 0) {
            const std::int64_t left = std::max<std::int64_t>(0, slots[head].due - nowNs());
            wait = {static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
        }
        if (ppoll(&ready, 1, &wait, nullptr) < 0 && errno != EINTR) {
            std::perror("ppoll");
            return 1;
        }
    }

    auto percentile = [&](double p) {
        const auto target = static_cast<std::uint64_t>(static_cast<double>(passed) * p);
        std::uint64_t seen = 0;
        for (std::size_t us = 0; us < late.size(); ++us) {
            seen += late[us];
            if (seen > target) {
                return us;
            }
        }
        return late.size() - 1;
    };
    std::printf("delay_line: passed %llu dropped %llu overflowed %llu oversized %llu late_us p50 %zu p99 %zu p999 %zu\n",
                static_cast<unsigned long long>(passed), static_cast<unsigned long long>(dropped),
                static_cast<unsigned long long>(overflowed), static_cast<unsigned long long>(oversized),
                percentile(0.5), percentile(0.99), percentile(0.999));
    return 0;
}

#pragma once

#include "platform/socket_address.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// One name resolved on a thread of its own, so that the driving loop never
// waits on the resolver longer than its own deadline allows. A lookup the
// loop gives up on is left to finish by itself; the process does not wait
// for it.
class NameLookup {
public:
    // `wake` is called on the resolver's thread once the answer is in,
    // unless the lookup was given up before.
    NameLookup(std::string host, std::string port, std::function<void()> wake);
    ~NameLookup();
    NameLookup(const NameLookup&) = delete;
    NameLookup& operator=(const NameLookup&) = delete;

    // The addresses once the resolver has answered (none: the name does not
    // resolve); nothing while it is still at work.
    std::optional<std::vector<SocketAddress>> answer();

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::thread resolver_;
};

#include "name_lookup.hpp"

#include "platform/name_resolver.hpp"

#include <mutex>
#include <system_error>
#include <thread>

struct NameLookup::Shared {
    std::mutex mutex;
    bool givenUp = false;
    std::optional<std::vector<SocketAddress>> addresses;
    std::function<void()> wake;
};

namespace {

void resolveInto(const std::shared_ptr<NameLookup::Shared>& shared, const std::string& host, const std::string& port)
{
    auto addresses = resolveName(host, port);
    const std::lock_guard lock(shared->mutex);
    shared->addresses = std::move(addresses);
    // Under the lock: once given up, what `wake` reaches may be gone.
    if (!shared->givenUp && shared->wake) {
        shared->wake();
    }
}

}  // namespace

NameLookup::NameLookup(std::string host, std::string port, std::function<void()> wake)
    : shared_(std::make_shared<Shared>())
{
    shared_->wake = std::move(wake);
    try {
        resolver_ = std::thread(resolveInto, shared_, host, port);
    } catch (const std::system_error&) {
        // No thread to be had: the lookup blocks, as a resolver without
        // threads would.
        shared_->wake = nullptr;
        resolveInto(shared_, host, port);
    }
}

NameLookup::~NameLookup()
{
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->givenUp = true;
    }
    if (resolver_.joinable()) {
        resolver_.detach();
    }
}

std::optional<std::vector<SocketAddress>> NameLookup::answer()
{
    std::optional<std::vector<SocketAddress>> addresses;
    {
        const std::lock_guard lock(shared_->mutex);
        addresses = shared_->addresses;
    }
    // Once the answer is in, the resolver has only to return: joining it
    // leaves no thread winding down when the process ends at once, which
    // Wine answers now and then by killing the process (status -9).
    if (addresses && resolver_.joinable()) {
        resolver_.join();
    }
    return addresses;
}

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
        std::thread(resolveInto, shared_, host, port).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the lookup blocks, as a resolver without
        // threads would.
        shared_->wake = nullptr;
        resolveInto(shared_, host, port);
    }
}

NameLookup::~NameLookup()
{
    const std::lock_guard lock(shared_->mutex);
    shared_->givenUp = true;
}

std::optional<std::vector<SocketAddress>> NameLookup::answer() const
{
    const std::lock_guard lock(shared_->mutex);
    return shared_->addresses;
}

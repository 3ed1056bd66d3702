// The transport factory that opens its first connection ahead of the call.

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "oriel_core/net/early_transport.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_core/runtime_impl.hpp"
#include "oriel_core/sync/notify.hpp"

namespace oriel_core::net {
namespace {

namespace asio = boost::asio;
using runtime::Task;

// Held by shared pointer in the test, the factory and each connection, so the counts can still be
// read after those are gone.
struct Counts {
  std::atomic<int> opened{0};
  std::atomic<int> alive{0};
  std::atomic<int> finished{0};  // attempts that ran to their end
};

// A connection that counts itself while it exists: dropping it is closing it.
class CountedTransport final : public Transport {
 public:
  // The increment goes through the member because the parameter has been moved from by then.
  explicit CountedTransport(std::shared_ptr<Counts> counts) : counts_(std::move(counts)) { ++counts_->alive; }
  ~CountedTransport() override { --counts_->alive; }
  asio::awaitable<std::expected<void, Error>> send(SharedBytes) override { co_return std::expected<void, Error>(); }
  asio::awaitable<void> disconnect() override { co_return; }
  TransportResourceReport resource_report() const override { return {}; }

 private:
  std::shared_ptr<Counts> counts_;
};

// Opens counted connections; fails the attempts numbered in `fail_at` (1-based bit mask);
// with `gate`, each attempt waits for it to be notified.
class CountingFactory final : public TransportFactory {
 public:
  // `gate` is not owned and must outlive every attempt; null means attempts do not wait.
  CountingFactory(std::shared_ptr<Counts> counts, unsigned fail_at = 0, sync::Notify* gate = nullptr)
      : counts_(std::move(counts)), fail_at_(fail_at), gate_(gate) {}
  asio::awaitable<std::expected<TransportConnection, Error>> create_transport() override {
    // Counted before the wait, so an attempt that is cancelled at the gate shows in `opened` but
    // not in `finished`. The number is taken from the shared counts, so it runs on across
    // factories that use the same ones.
    const int n = ++counts_->opened;
    if (gate_) {
      auto listener = gate_->listen();
      co_await listener.wait();
    }
    ++counts_->finished;
    // Attempt 1 tests bit 0, attempt 2 bit 1. With a mask of 1 the first is refused and the second
    // succeeds.
    if (fail_at_ & (1u << (n - 1))) co_return std::unexpected(Error("refused"));
    auto [tx, rx] = sync::mpsc::channel<TransportEvent>(kTransportEventQueueCapacity);
    co_return TransportConnection{std::make_shared<CountedTransport>(counts_), std::move(rx)};
  }

 private:
  std::shared_ptr<Counts> counts_;
  unsigned fail_at_;
  sync::Notify* gate_;
};

// Posting to its own executor puts the caller behind work that is already queued, so on this
// single thread other ready coroutines get a turn.
asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

TEST(EarlyTransportFactoryTest, TheFirstCallTakesTheConnectionOpenedAheadAndLaterCallsOpenAnew) {
  struct Case {
    const char* name;
    unsigned fail_at;
    bool first_ok;
  } cases[] = {{"opened ahead", 0, true}, {"failed ahead: that is the first call's answer", 1u << 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto counts = std::make_shared<Counts>();
    runtime::CurrentThreadRuntime rt(1);
    // The state comes in as parameters, which are copied into the coroutine frame and live as long
    // as it does; captures would stay in the lambda object.
    rt.block_on([](std::shared_ptr<Counts> counts, Case c) -> Task {
      runtime_impl::DefaultRuntime here;
      EarlyTransportFactory factory(std::make_shared<CountingFactory>(counts, c.fail_at), here);
      co_await yield();
      EXPECT_EQ(counts->opened.load(), 1);  // before anyone asked
      auto first = co_await factory.create_transport();
      EXPECT_EQ(first.has_value(), c.first_ok);
      // Still one: the first call took the attempt already made, whether it succeeded or failed,
      // and started none of its own.
      EXPECT_EQ(counts->opened.load(), 1);
      auto second = co_await factory.create_transport();
      EXPECT_TRUE(second.has_value());
      EXPECT_EQ(counts->opened.load(), 2);
      // `first` and `second` are still in scope, so their connections count. A refused attempt
      // never made one, which leaves 1.
      EXPECT_EQ(counts->alive.load(), c.first_ok ? 2 : 1);
    }(counts, c));
    EXPECT_EQ(counts->alive.load(), 0);
  }
}

TEST(EarlyTransportFactoryTest, DroppedUnusedItCancelsTheOpeningOrClosesTheConnection) {
  auto counts = std::make_shared<Counts>();
  runtime::CurrentThreadRuntime rt(1);
  sync::Notify gate;
  rt.block_on([](std::shared_ptr<Counts> counts, sync::Notify* gate) -> Task {
    runtime_impl::DefaultRuntime here;
    // Dropped while the connection is still being opened: the opening ends unfinished.
    {
      EarlyTransportFactory factory(std::make_shared<CountingFactory>(counts, 0, gate), here);
      co_await yield();
      EXPECT_EQ(counts->opened.load(), 1);
    }
    // Gives the cancelled attempt a turn to unwind before the gate opens. Had it survived, the
    // notification and the two turns after it would let it run on and raise `finished`.
    co_await yield();
    gate->notify_waiters();
    co_await yield();
    co_await yield();
    EXPECT_EQ(counts->finished.load(), 0);
    EXPECT_EQ(counts->alive.load(), 0);
    // Opened, never asked for.
    {
      EarlyTransportFactory factory(std::make_shared<CountingFactory>(counts), here);
      co_await yield();
      EXPECT_EQ(counts->alive.load(), 1);
    }
    // No yield comes before this check, so dropping the factory must close the idle connection at
    // once.
    EXPECT_EQ(counts->alive.load(), 0);
  }(counts, &gate));
}

}  // namespace
}  // namespace oriel_core::net

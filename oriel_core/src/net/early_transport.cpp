#include "oriel_core/net/early_transport.hpp"

#include <utility>

namespace oriel_core::net {

namespace {

runtime::Task open_ahead(std::shared_ptr<TransportFactory> inner,
                         sync::oneshot::Sender<EarlyTransportFactory::Opened> out) {
  auto opened = co_await inner->create_transport();
  // With the receiver gone the connection is dropped here, which closes it.
  (void)out.send(std::move(opened));
}

}  // namespace

EarlyTransportFactory::EarlyTransportFactory(std::shared_ptr<TransportFactory> inner, runtime::Runtime& rt)
    : inner_(std::move(inner)) {
  auto [tx, rx] = sync::oneshot::channel<Opened>();
  early_.emplace(std::move(rx));
  opening_ = rt.spawn(open_ahead(inner_, std::move(tx)));
}

boost::asio::awaitable<EarlyTransportFactory::Opened> EarlyTransportFactory::create_transport() {
  std::optional<sync::oneshot::Receiver<Opened>> early;
  {
    std::lock_guard lk(m_);
    early = std::exchange(early_, std::nullopt);
  }
  if (early) {
    auto got = co_await early->recv();
    if (got) co_return std::move(*got);
  }
  co_return co_await inner_->create_transport();
}

}  // namespace oriel_core::net

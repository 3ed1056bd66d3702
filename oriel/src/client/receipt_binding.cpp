// The receipts' side on the client: the connection the receipts are written on (held
// weakly, so the service the client owns never keeps the core alive) and the service's
// construction.

#include "oriel/client/client.hpp"
#include "client/connection_core.hpp"
#include "receipt/receipt_service.hpp"
#include "retry/retry_service.hpp"

namespace oriel::client {

namespace {

class ClientReceiptConnection final : public receipt::ReceiptConnection {
 public:
  explicit ClientReceiptConnection(std::weak_ptr<ConnectionCore> core) : core_(std::move(core)) {}

  std::shared_ptr<socket::ClientFields> fields() override { return core_.lock(); }
  bool presence_available() const override {
    auto c = core_.lock();
    return c && c->presence_available.load(std::memory_order_relaxed);
  }
  bool offline_sync_completed() const override {
    auto c = core_.lock();
    return c && c->offline_sync_completed.load(std::memory_order_acquire);
  }
  bool stopping() const override {
    auto c = core_.lock();
    return !c || c->is_terminal();
  }

 private:
  std::weak_ptr<ConnectionCore> core_;
};

}  // namespace

void Client::wire_receipt_service() {
  receipts_ = std::make_unique<receipt::ReceiptService>(
      *core_, receipt::ReceiptService::Needs{*retries_, ports_.receive_state,
                                             std::make_shared<ClientReceiptConnection>(core_)});
}

}  // namespace oriel::client

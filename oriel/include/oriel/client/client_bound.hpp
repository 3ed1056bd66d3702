#pragma once

// ClientBound: the base of a provider of the client's own that reaches the client it
// serves. Client::assemble binds every port that is one, so a test may derive from the
// client's own provider, replace one call and keep the others. The client owns its ports:
// the provider holds it weakly and finds it gone once the client is destroyed.

#include <memory>

namespace oriel::client {

class Client;

class ClientBound {
 public:
  virtual ~ClientBound() = default;
  void bind_client(std::weak_ptr<Client> client) { client_ = std::move(client); }

 protected:
  std::shared_ptr<Client> client() const { return client_.lock(); }

 private:
  std::weak_ptr<Client> client_;
};

}  // namespace oriel::client

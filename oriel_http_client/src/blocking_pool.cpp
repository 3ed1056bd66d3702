#include "blocking_pool.hpp"

namespace oriel_http_client::detail {

boost::asio::thread_pool& blocking_pool() {
  // Never destroyed: transfers may still finish while static destructors run.
  static auto* pool = new boost::asio::thread_pool(4);
  return *pool;
}

}  // namespace oriel_http_client::detail

// The kill tests' child: one receiving client on a session database with the sink hook,
// connected to the stand-in its parent hosts, running until it is killed. A fork server
// (fork_server.hpp); a run's arguments: --db PATH --url URL --ca FILE --root HEX --sink PATH
// and those of child_support.hpp.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "child_support.hpp"
#include "fork_server.hpp"
#include "oriel/client/client.hpp"
#include "oriel/testing/linked_client.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_sqlite_storage/sqlite_store.hpp"
#include "sink_hook.hpp"
#include "oriel/store/commands.hpp"
#include "oriel/store/persistence_manager.hpp"

namespace {

namespace asio = boost::asio;
namespace ks = oriel_standin::kill;
using oriel::client::Client;

int fail(const std::string& why) {
  std::fprintf(stderr, "kill child: %s\n", why.c_str());
  return 2;
}

int run_client(const std::vector<std::string>& args) {
  // Log lines go to standard output: line-buffered, so a kill loses none already written.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (auto missing = ks::missing_arg(args, {"--db", "--sink"})) return fail("missing " + *missing);
  ks::TrustedStandInRoot trusted(args);
  if (!trusted.ok()) return fail("bad --root");

  oriel_core::runtime::MultiThreadRuntime rt{2, 2};
  auto opened = rt.block_on(oriel_sqlite_storage::SqliteStore::open(*ks::arg_value(args, "--db")));
  if (!opened) return fail("cannot open the session database");
  auto persistence = rt.block_on(oriel::store::PersistenceManager::create(ks::with_store_fault(*opened, args)));
  if (!persistence) return fail("cannot load the session");
  ks::say("opened");

  auto factory = ks::with_write_fault(ks::standin_transport(args), args);
  auto parts = oriel::testing::linked_client_parts({nullptr, *persistence}, factory, rt.handle());
  ks::instrument_client(parts.ports, args);
  auto client = Client::assemble(std::move(parts));
  ks::bind_instrumented(client);
  client->set_inbound_durability_hook(std::make_shared<ks::SinkHook>(*ks::arg_value(args, "--sink")));
  ks::arm_crash_point(args);
  {
    auto inside = rt.enter();
    auto task = [](std::shared_ptr<Client> c) -> asio::awaitable<void> { co_await c->run(); }(client);
    rt.handle()->spawn_detached(std::move(task));
  }
  if (std::getenv("ORIEL_KILL_DEBUG")) spdlog::set_level(spdlog::level::debug);
  ks::say("running");
  ks::watch_client(client, args);
  return 0;
}

}  // namespace

int main() { return ks::serve_forks(run_client); }

// The kill tests' child: one receiving client on a session database with the sink hook,
// connected to the stand-in its parent hosts, running until it is killed. It may be told
// a receive crash point and hit count (it then sends itself SIGKILL there). It prints
// "live" once a connection's offline delivery has ended, and "batched" once its drain batch
// holds the number of messages given (so the parent can cut the connection under it). With
// a pause id, the message of that id stops after its decryption, before its commit, and
// the child prints "paused" (another chat's commit may then flush its state).
//
// A sanitizer build of this program takes seconds to start, so it is started once and
// serves as a fork server on standard input and output, one request a line:
//   "run OUT ARGS..." forks a client with ARGS, standard output and error going to the
//                     file OUT; answers "pid N".
//   "wait N"          reaps that client; answers "status S" (the wait status).
// End of input ends the server. Forked clients die with the server, and the server with
// its parent. Client arguments: --db PATH --url URL --ca FILE --root HEX --sink PATH
// [--crash POINT --hit N] [--say-at-batched N] [--pause-id ID]

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <sstream>
#include <vector>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "oriel/client/client.hpp"
#include "oriel/message/receive_pipeline.hpp"
#include "oriel/testing/linked_client.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_core/runtime/async_runtime.hpp"
#include "oriel_core/text/hex.hpp"
#include "oriel_noise/testing/test_pki.hpp"
#include "oriel_sqlite_storage/sqlite_store.hpp"
#include "oriel_ws_transport/websocket_transport_factory.hpp"
#include "sink_hook.hpp"

#include <spdlog/spdlog.h>

namespace {

namespace asio = boost::asio;
using oriel::client::Client;

int fail(const std::string& why) {
  std::fprintf(stderr, "kill child: %s\n", why.c_str());
  return 2;
}

void say(const char* line) {
  const std::string text = std::string(line) + "\n";
  (void)!::write(1, text.data(), text.size());
}

int run_client(const std::vector<std::string>& argv) {
  // Log lines go to standard output: line-buffered, so a kill loses none already written.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::map<std::string, std::string> args;
  for (std::size_t i = 0; i + 1 < argv.size(); i += 2) args[argv[i]] = argv[i + 1];
  for (const char* key : {"--db", "--url", "--ca", "--root", "--sink"}) {
    if (!args.contains(key)) return fail(std::string("missing ") + key);
  }
  auto root = oriel_core::text::hex_decode(args["--root"]);
  oriel_noise::Key32 root_key{};
  if (!root || root->size() != root_key.size()) return fail("bad --root");
  std::copy(root->begin(), root->end(), root_key.begin());
  oriel_noise::testing::ScopedTrustedRoot trusted(root_key);

  oriel_core::runtime::MultiThreadRuntime rt{2, 2};
  auto opened = rt.block_on(oriel_sqlite_storage::SqliteStore::open(args["--db"]));
  if (!opened) return fail("cannot open the session database");
  auto persistence = rt.block_on(oriel::store::PersistenceManager::create(*opened));
  if (!persistence) return fail("cannot load the session");
  say("opened");

  oriel_ws_transport::WebSocketTransportSettings settings;
  settings.url = args["--url"];
  settings.ca_bundle_path = args["--ca"];
  auto factory = std::make_shared<oriel_ws_transport::WebSocketTransportFactory>(settings);
  auto parts = oriel::testing::linked_client_parts({nullptr, *persistence}, factory, rt.handle());
  // The stand-in answers none of the post-login queries and receiving needs none of them:
  // the client only says it is available, which is the stand-in's sign of its login.
  parts.hooks.start_post_login = [](const std::shared_ptr<Client>& c, std::optional<oriel_binary::Jid>, std::uint64_t) {
    c->runtime()->spawn_detached([](std::shared_ptr<Client> c) -> asio::awaitable<void> {
      auto presence = oriel_binary::NodeBuilder("presence").attr("type", "available").build();
      (void)co_await c->send_node(std::move(presence));
    }(c));
  };
  if (args.contains("--pause-id")) {
    auto capture = oriel::client::ClientHooks::defaults().capture_inbound_msg_secret;
    parts.hooks.capture_inbound_msg_secret = [capture, id = args["--pause-id"]](
                                                 std::shared_ptr<Client> c, std::shared_ptr<const oriel_proto::Message> message,
                                                 std::shared_ptr<const oriel_core::types::MessageInfo> info) -> asio::awaitable<void> {
      if (info->id == id) {
        say("paused");
        co_await c->runtime()->sleep(oriel_core::Duration::from_secs(600));
      }
      if (capture) co_await capture(std::move(c), std::move(message), std::move(info));
    };
  }
  auto client = Client::assemble(std::move(parts));
  client->set_inbound_durability_hook(std::make_shared<oriel_standin::kill::SinkHook>(args["--sink"]));
  if (args.contains("--crash")) {
    client->set_receive_crash_point_for_testing(args["--crash"],
                                                static_cast<std::uint32_t>(std::stoul(args.contains("--hit") ? args["--hit"] : "1")));
  }
  const std::size_t batched_at = args.contains("--say-at-batched") ? std::stoul(args["--say-at-batched"]) : 0;

  {
    auto inside = rt.enter();
    auto task = [](std::shared_ptr<Client> c) -> asio::awaitable<void> { co_await c->run(); }(client);
    rt.handle()->spawn_detached(std::move(task));
  }
  if (std::getenv("ORIEL_KILL_DEBUG")) spdlog::set_level(spdlog::level::debug);
  say("running");
  bool live = false, batched = false;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const bool completed = client->offline_sync_completed.load();
    if (completed && !live) say("live");
    live = completed;
    if (batched_at != 0 && !batched && client->receive_pipeline()->batcher().pending_count() >= batched_at) {
      batched = true;
      say("batched");
    }
  }
}

}  // namespace

int main() {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "run") {
      std::string out;
      in >> out;
      std::vector<std::string> args;
      for (std::string a; in >> a;) args.push_back(a);
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::_exit(run_client(args));
      }
      std::cout << "pid " << pid << std::endl;
    } else if (verb == "wait") {
      pid_t pid = 0;
      in >> pid;
      int status = 0;
      if (::waitpid(pid, &status, 0) != pid) status = -1;
      std::cout << "status " << status << std::endl;
    }
  }
  return 0;
}

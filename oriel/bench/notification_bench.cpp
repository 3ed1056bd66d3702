// Costs of the notification service against the plain operations that bound them:
// (a) reading a group "add" of 256 participants from its decoded node, beside the codec's
//     decode of the same frame;
// (b) an "add" on a cached 1,000-member group handled until the patched group is published
//     to a session database (WAL), beside one copy of that group, its JSON and one upsert
//     on the same database;
// (c) a notification of a type no branch knows, from its decoded node to its raw event,
//     beside its decode.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app_state/sync_port.hpp"
#include "event_sink.hpp"
#include "frame_support.hpp"
#include "groups/group_membership_port.hpp"
#include "groups/group_service.hpp"
#include "handlers/notification/device_notification_port.hpp"
#include "lid_pn_cache/lid_port.hpp"
#include "notification/group_notification.hpp"
#include "notification/notification_service.hpp"
#include "oriel/cache_store/cached_values.hpp"
#include "oriel/events/event.hpp"
#include "oriel/testing/fake_client_context.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_core/log.hpp"
#include "pair/linking_port.hpp"
#include "presence/presence_port.hpp"
#include "session_client.hpp"
#include "tctoken/tctoken_port.hpp"

namespace {

namespace asio = boost::asio;
using oriel::cache_store::GroupInfo;
using oriel_binary::Jid;
using oriel_binary::Node;
using oriel_binary::NodeBuilder;
using oriel_bench::decode_loop;
using oriel_bench::decode_shared;
using oriel_bench::frame_of;
using oriel_bench::SharedNode;

const Jid kGroup = Jid::group("120363025246125888");

Jid member_lid(std::size_t i) { return Jid::lid(std::to_string(100000000000000 + i)); }
Jid member_pn(std::size_t i) { return Jid::pn(std::to_string(4915100000000 + i)); }

// A LID group's "add" by an admin of `count` members from `first` on, each with its number.
std::vector<std::uint8_t> add_frame(std::size_t first, std::size_t count) {
  std::vector<Node> kids;
  kids.reserve(count);
  for (std::size_t i = first; i < first + count; ++i) {
    kids.push_back(NodeBuilder("participant").attr("jid", member_lid(i)).attr("phone_number", member_pn(i)).build());
  }
  Node add = NodeBuilder("add").attr("reason", "invite").children(std::move(kids)).build();
  return frame_of(NodeBuilder("notification")
                      .attr("from", kGroup)
                      .attr("type", "w:gp2")
                      .attr("id", "2731234567")
                      .attr("participant", member_lid(0))
                      .attr("participant_pn", member_pn(0))
                      .attr("addressing_mode", "lid")
                      .attr("t", "1700000000")
                      .children(std::vector<Node>{std::move(add)})
                      .build());
}

void BM_GroupAddDecode(benchmark::State& state) { decode_loop(state, add_frame(2000, 256)); }
BENCHMARK(BM_GroupAddDecode);

void BM_GroupAddParse(benchmark::State& state) {
  const SharedNode node = decode_shared(add_frame(2000, 256));
  for (auto _ : state) {
    auto parsed = oriel::notification::GroupNotification::try_from_node_ref(node->root());
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_GroupAddParse);

// A client on a session database whose group cache holds a 1,000-member LID group (also
// stored), with a subscriber taking every event.
struct CachedGroup {
  CachedGroup() {
    for (const char* target : {"Client/Group", "oriel::handlers::notification"}) {
      oriel_core::log::logger(target)->set_level(spdlog::level::off);
    }
    std::vector<Jid> members;
    std::map<std::string, Jid> pairs;
    for (std::size_t i = 0; i < 1000; ++i) {
      members.push_back(member_lid(i));
      pairs.emplace(std::string(member_lid(i).user_view()), member_pn(i));
    }
    group = std::make_shared<const GroupInfo>(
        GroupInfo::with_lid_to_pn_map(std::move(members), oriel::cache_store::AddressingMode::Lid, std::move(pairs)));
    sc.rt.block_on(seed(sc.client->service<oriel::groups::GroupService>(), group));
  }
  static asio::awaitable<void> seed(oriel::groups::GroupService& groups, std::shared_ptr<const GroupInfo> info) {
    auto guard = co_await groups.lock_group_metadata(kGroup);
    co_await guard.publish(std::move(info));
  }

  oriel_bench::SessionClient sc;
  oriel_bench::CountedBus events{sc.client->context().event_bus()};
  std::shared_ptr<const GroupInfo> group;
};

// The same member is added each time: after the first the group keeps 1,001 members, and
// every pass still copies, patches, stores and caches it.
asio::awaitable<void> add_loop(benchmark::State* state, oriel::notification::NotificationService* service,
                               SharedNode node) {
  for (auto _ : *state) co_await service->handle_notification(node);
}

void BM_GroupAddToPublished(benchmark::State& state) {
  CachedGroup g;
  auto& service = g.sc.client->service<oriel::notification::NotificationService>();
  g.sc.rt.block_on(add_loop(&state, &service, decode_shared(add_frame(5000, 1))));
  state.counters["events/op"] =
      benchmark::Counter(static_cast<double>(g.events.count->seen.load()), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_GroupAddToPublished);

asio::awaitable<void> upsert_loop(benchmark::State* state, std::shared_ptr<oriel_sqlite_storage::SqliteStore> store,
                                  std::shared_ptr<const GroupInfo> group) {
  const std::string key = kGroup.to_string();
  for (auto _ : *state) {
    auto copy = std::make_shared<GroupInfo>(*group);
    std::string text = copy->serialize();
    auto put = co_await store->put_group_metadata(key, std::vector<std::uint8_t>(text.begin(), text.end()));
    benchmark::DoNotOptimize(put);
  }
}

void BM_GroupCopyJsonUpsert(benchmark::State& state) {
  CachedGroup g;
  g.sc.rt.block_on(upsert_loop(&state, g.sc.store, g.group));
}
BENCHMARK(BM_GroupCopyJsonUpsert);

std::vector<std::uint8_t> unknown_frame() {
  return frame_of(NodeBuilder("notification")
                      .attr("from", "s.dezuzuvu.net")
                      .attr("type", "zz_unheard_of")
                      .attr("id", "2731234568")
                      .attr("t", "1700000000")
                      .children(std::vector<Node>{NodeBuilder("item").attr("value", "1").build()})
                      .build());
}

void BM_UnknownNotificationDecode(benchmark::State& state) { decode_loop(state, unknown_frame()); }
BENCHMARK(BM_UnknownNotificationDecode);

void BM_UnknownNotificationToEvent(benchmark::State& state) {
  oriel_core::log::logger("oriel::handlers::notification")->set_level(spdlog::level::off);
  oriel::testing::FakeClientContext ctx;
  oriel_bench::CountedBus events{ctx.event_bus()};
  oriel::client::PortSlot<oriel::pair::LinkingPort> linking;
  oriel::client::PortSlot<oriel::handlers::notification::device::DeviceNotificationPort> devices;
  oriel::client::PortSlot<oriel::tctoken::PrivacyTokenPort> tokens;
  oriel::client::PortSlot<oriel::groups::GroupMembershipPort> groups;
  oriel::client::PortSlot<oriel::lid_pn_cache::LidPort> lids;
  oriel::client::PortSlot<oriel::app_state::SyncPort> sync;
  oriel::client::PortSlot<oriel::presence::PresencePort> presence;
  oriel::notification::NotificationService service{ctx, {linking, devices, tokens, groups, lids, sync, presence}};
  const SharedNode node = decode_shared(unknown_frame());
  for (auto _ : state) {
    bool done = service.handle_at_once(node);
    benchmark::DoNotOptimize(done);
  }
  state.counters["events/op"] =
      benchmark::Counter(static_cast<double>(events.count->seen.load()), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_UnknownNotificationToEvent);

}  // namespace

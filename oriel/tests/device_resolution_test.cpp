// The device sets of a direct message and of a group, over the registry and a recording
// stand-in for the device lookup.

#include <gtest/gtest.h>

#include "lid_pn_test_support.hpp"
#include "oriel/device_registry/device_resolution.hpp"
#include "oriel/testing/log_capture.hpp"
#include "oriel_binary/jid_forms.hpp"

namespace device_resolution_test {
namespace {

using namespace lid_pn_test;
using namespace oriel::device_registry;
using oriel::cache_store::AddressingMode;
using oriel::cache_store::GroupInfo;
using oriel_binary::Jid;
using oriel_binary::Server;

// Records every call; answers with `answer`, or fails when `fail` is set. A get may also
// store a list in the registry first, as the real lookup does after a fetch.
class RecordingLookup final : public DeviceListLookup {
 public:
  // The op text tells the three entry points apart, so a test can check which one the resolver
  // chose as well as which JIDs it asked for.
  struct Call {
    std::string op;
    std::vector<Jid> jids;
  };
  std::vector<Call> calls;
  std::vector<Jid> answer;
  bool fail = false;
  std::function<boost::asio::awaitable<void>()> on_get;

  using Result = std::expected<std::vector<Jid>, oriel_core::Error>;
  boost::asio::awaitable<Result> get_user_devices(std::vector<Jid> jids) override { return reply("get", jids); }
  boost::asio::awaitable<Result> get_user_devices_owned(std::vector<Jid> jids) override { return reply("owned", jids); }
  boost::asio::awaitable<Result> refresh_user_devices(std::vector<Jid> jids) override { return reply("refresh", jids); }

 private:
  // Both arguments are taken by value because the coroutine can suspend in on_get, when references
  // to the caller's temporaries would be dangling. The call is recorded before the hook and the
  // failure, so failed lookups are counted too.
  boost::asio::awaitable<Result> reply(std::string op, std::vector<Jid> jids) {
    calls.push_back({op, jids});
    if (op == "get" && on_get) co_await on_get();
    if (fail) co_return std::unexpected(oriel_core::Error("usync timed out"));
    co_return answer;
  }
};

// The sending device, number 3 of one account, in its phone-number and LID forms. It must not
// appear among the targets of its own message.
const Jid kOwnPn = Jid::pn("100").with_device(3);
const Jid kOwnLid = Jid::lid("900").with_device(3);

struct Dm : Client {
  std::shared_ptr<RecordingLookup> lookup = std::make_shared<RecordingLookup>();
  // This writes to the store only, so the first resolve reads the list from the backend and can be
  // counted there.
  void stored(const char* user, std::initializer_list<std::uint32_t> ids) {
    run(store->update_device_list(record(user, ids)));
  }
  std::expected<DmDevices, oriel_core::Error> resolve(Jid wire, std::optional<Jid> own_lid = std::nullopt,
                                                      bool force = false) {
    return run(resolve_dm_devices_uncached(parts(), lookup, wire, wire, kOwnPn, own_lid, force));
  }
};

TEST(DmDevices, RecipientAndOtherOwnDevices) {
  Dm t;
  t.stored("200", {0, 5});
  // Of the account's {0, 3, 99} only device 0 is left: 3 is the sending device, and 99 is dropped
  // from a direct message.
  t.stored("100", {0, 3, 99});
  auto r = t.resolve(Jid::pn("200"));
  ASSERT_TRUE(r);
  // The order goes by user and not by role: the account's 100 precedes the recipient's 200 here,
  // and in the LID test the recipient's 800 precedes 900.
  EXPECT_EQ(r->devices, (std::vector<Jid>{Jid::pn("100"), Jid::pn("200"), Jid::pn("200").with_device(5)}));
  EXPECT_TRUE(r->memoizable);
  EXPECT_TRUE(t.lookup->calls.empty());
}

TEST(DmDevices, FailedWarmUpStandsInTheWireJid) {
  Dm t;
  t.stored("100", {0, 3, 4});
  // The recipient has no stored list, so the resolver asks the lookup, which fails. The message
  // can still go out to the bare wire JID, but that set is a stopgap and must not be remembered.
  t.lookup->fail = true;
  oriel::testing::LogCapture log("oriel::client::device_registry");
  const Jid wire = Jid::pn("200");
  auto r = t.resolve(wire);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->devices, (std::vector<Jid>{Jid::pn("100"), Jid::pn("100").with_device(4), wire}));
  EXPECT_FALSE(r->memoizable);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "warning device-list warmup for " + oriel_binary::ObservedJid{wire}.to_string() +
                                " failed: usync timed out");
}

TEST(DmDevices, WarmUpThatStoresAListMakesItMemoizable) {
  Dm t;
  t.stored("100", {0});
  // The hook stores the list while the lookup's own answer stays empty. Three devices can
  // therefore only come from reading the registry again after the warm-up: 100, 200 and 200's
  // device 1.
  t.lookup->on_get = [&]() -> boost::asio::awaitable<void> {
    auto fetched = record("200", {0, 1});
    co_await t.store->update_device_list(std::move(fetched));
  };
  auto r = t.resolve(Jid::pn("200"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->devices.size(), 3u);
  EXPECT_TRUE(r->memoizable);
}

TEST(DmDevices, MessageToTheAccountItself) {
  Dm t;
  // Recipient and sender share this list. Device 3 is still left out, and devices 0 and 7 appear
  // once each.
  t.stored("100", {0, 3, 7});
  auto r = t.resolve(Jid::pn("100"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->devices, (std::vector<Jid>{Jid::pn("100"), Jid::pn("100").with_device(7)}));
  EXPECT_TRUE(r->memoizable);
  EXPECT_EQ(t.backend->calls("get_devices"), 1u);  // the own list is read once
}

TEST(DmDevices, LidAddressedMessage) {
  Dm t;
  // The account's own devices have to be named by LID in such a message, so without its LID the
  // call fails.
  EXPECT_EQ(t.resolve(Jid::lid("800")).error().message(), "Cannot send a LID-addressed DM before the device LID is known");

  t.add("800", "200", 1);
  t.stored("800", {0, 2});
  // Lists exist under both names of the account. Device 3 is the sender, 5 becomes a device of
  // 900, and device 0 occurs in both lists, so it has to be merged.
  t.stored("100", {0, 3, 5});
  t.stored("900", {0});
  auto r = t.resolve(Jid::lid("800"), kOwnLid);
  ASSERT_TRUE(r);
  // The account's phone-number devices come back under its LID, device 0 once.
  EXPECT_EQ(r->devices, (std::vector<Jid>{Jid::lid("800"), Jid::lid("800").with_device(2), Jid::lid("900"),
                                          Jid::lid("900").with_device(5)}));
}

TEST(DmDevices, SendingDeviceGoesInEitherFormAndRefreshFailuresReturn) {
  Dm t;
  t.add("900", "100", 1);
  t.stored("200", {0, 3});    // the recipient's own device 3 stays
  // The mapping leads from 100 to this row. Since the message is addressed by number, device 6
  // comes back under 100.
  t.stored("900", {0, 3, 6});  // the account's list under its LID
  auto r = t.resolve(Jid::pn("200"), kOwnLid);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->devices, (std::vector<Jid>{Jid::pn("100"), Jid::pn("100").with_device(6), Jid::pn("200"),
                                          Jid::pn("200").with_device(3)}));

  t.lookup->fail = true;
  const auto reads = t.backend->calls("get_devices");
  // The last argument forces a refresh. Its failure is returned instead of being covered by the
  // wire JID, and the stored lists, which would have answered, are not read.
  auto failed = t.resolve(Jid::pn("200"), kOwnLid, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "usync timed out");
  EXPECT_EQ(t.backend->calls("get_devices"), reads);
  ASSERT_EQ(t.lookup->calls.size(), 1u);
  // Both users are asked for as bare JIDs, with device 3 removed from the account's own.
  EXPECT_EQ(t.lookup->calls[0].jids, (std::vector<Jid>{Jid::pn("200"), Jid::pn("100")}));
}

TEST(GroupDevices, LookupFormsAndAnswers) {
  auto lookup = std::make_shared<RecordingLookup>();
  // Group resolution is given the lookup directly, so a bare runtime is enough and no registry is
  // set up.
  oriel_core::runtime::ManualClockRuntime rt;
  auto group = std::make_shared<const GroupInfo>(GroupInfo::with_lid_to_pn_map(
      {Jid::lid("801").with_device(2), Jid::lid("802")}, AddressingMode::Lid, {{"801", Jid::pn("201")}}));
  lookup->answer = {Jid::pn("201"), Jid::pn("201").with_device(4), Jid::lid("802"), Jid::lid("900")};
  auto r = rt.block_on(resolve_group_devices_uncached(lookup, group, kOwnLid, false));
  ASSERT_TRUE(r);
  EXPECT_EQ(lookup->calls[0].op, "owned");
  // Members are asked for by number where the group knows one: 801 becomes 201 without its device
  // 2, and 802 stays a LID. The account is appended because it is not in the member list.
  EXPECT_EQ(lookup->calls[0].jids, (std::vector<Jid>{Jid::pn("201"), Jid::lid("802"), Jid::lid("900")}));
  // Answers given by number are turned back to the LID the group uses, keeping the device: 201's
  // device 4 becomes 801's device 4.
  EXPECT_EQ(*r, (std::vector<Jid>{Jid::lid("801"), Jid::lid("801").with_device(4), Jid::lid("802"), Jid::lid("900")}));

  // A phone-number group: as they are, the account not appended twice, hosted kept.
  auto pn_group = std::make_shared<const GroupInfo>(GroupInfo({Jid::pn("201"), Jid::pn("100")}, AddressingMode::Pn));
  lookup->answer = {Jid::pn("201").with_device(99), Jid("100", Server::Hosted)};
  r = rt.block_on(resolve_group_devices_uncached(lookup, pn_group, kOwnPn, true));
  ASSERT_TRUE(r);
  EXPECT_EQ(lookup->calls[1].op, "refresh");
  EXPECT_EQ(lookup->calls[1].jids, (std::vector<Jid>{Jid::pn("201"), Jid::pn("100")}));
  // Device 99 and the hosted JID pass through unchanged, whereas a direct message drops its own
  // device 99.
  EXPECT_EQ(*r, lookup->answer);
  lookup->fail = true;
  EXPECT_FALSE(rt.block_on(resolve_group_devices_uncached(lookup, pn_group, kOwnPn, false)));
}

}  // namespace
}  // namespace device_resolution_test

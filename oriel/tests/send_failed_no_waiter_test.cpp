// A send that fails leaves no waiter behind: the participant-hash waiter registered before
// the stanza goes is removed when the stanza cannot be written (no connection), and a branch
// that fails registers none.

#include <gtest/gtest.h>

#include "oriel/client/client.hpp"
#include "client/connection_core.hpp"
#include "groups/group_send_port.hpp"
#include "oriel/send/types.hpp"
#include "oriel/testing/linked_client.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_proto/message.pb.hpp"
#include "oriel_core/runtime/async_runtime.hpp"

namespace oriel::client::send_failed_no_waiter_test {
namespace {

namespace asio = boost::asio;
using oriel_binary::Jid;

// A group branch that succeeds with a fixed stanza, or fails, and notes that it ran.
struct FixedGroupBranch final : groups::GroupSendPort {
  FixedGroupBranch(bool ok, std::shared_ptr<bool> ran) : ok(ok), ran(std::move(ran)) {}
  asio::awaitable<Result> send_group_branch(groups::GroupSend s) override {
    *ran = true;
    if (!ok) co_return std::unexpected(oriel_core::Error("no devices"));
    send::SendBranchResult result;
    result.stanza = oriel_binary::NodeBuilder("message").attr("to", s.to).attr("id", s.message_id).build();
    result.phash = "2:abcd";
    co_return result;
  }
  bool ok;
  std::shared_ptr<bool> ran;
};

TEST(SendWithoutConnection, AFailedSendLeavesNoWaiter) {
  oriel_core::runtime::MultiThreadRuntime rt{1, 1};
  auto record = rt.block_on(oriel::testing::make_linked_record());
  struct Case {
    const char* name;
    bool branch_succeeds;
  };
  for (const Case& c : {Case{"the stanza cannot be written", true}, Case{"the branch fails", false}}) {
    SCOPED_TRACE(c.name);
    auto parts = oriel::testing::linked_client_parts(record, nullptr, rt.handle());
    auto branch_ran = std::make_shared<bool>(false);
    parts.ports.slot<groups::GroupSendPort>() = std::make_shared<FixedGroupBranch>(c.branch_succeeds, branch_ran);
    auto client = Client::assemble(std::move(parts));
    oriel_proto::Message text;
    text.text = "hello";
    auto sent = rt.block_on(client->send_message(Jid::group("120363000000000001"), text));
    EXPECT_TRUE(*branch_ran);
    EXPECT_FALSE(sent);
    std::lock_guard lock(client->core().iq_waiters().map()->mutex);
    EXPECT_TRUE(client->core().iq_waiters().map()->map.empty());
  }
}

}  // namespace
}  // namespace oriel::client::send_failed_no_waiter_test

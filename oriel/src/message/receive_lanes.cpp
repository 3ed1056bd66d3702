// The pipeline's entry: its classification host, the chat lanes and the receive service's
// side of the router's "message" handler and of the connection's lifecycle.

#include "oriel_proto/message.pb.hpp"
#include "oriel/service/connection_port.hpp"
#include "tctoken/tctoken_port.hpp"
#include "oriel/device_registry/device_port.hpp"
#include "retry/retry_port.hpp"
#include "own_device/own_device_port.hpp"

#include "handlers/message/message_handler.hpp"
#include "oriel/service/ack.hpp"
#include "oriel/service/client_context.hpp"
#include "lid_pn_cache/lid_mapping_port.hpp"
#include "message/receive_service.hpp"
#include "oriel/message/durability.hpp"
#include "oriel/message/receive_pipeline.hpp"
#include "oriel/nack/nack.hpp"
#include "receipt/receive_answer_port.hpp"
#include "oriel_binary/builder.hpp"
#include "oriel_core/log.hpp"
#include "message/message_log.hpp"

namespace oriel::message {

namespace asio = boost::asio;

namespace {

// What classification asks of the client's parts; holds the client only weakly (through
// the context's keep_alive) and every call does nothing once it is gone.
class PipelineClassifyHost final : public ClassifyHost {
 public:
  // ctx is kept as a plain reference, so methods that use it must lock alive_ first. The pipeline
  // is held weakly because it owns this host through host_, and a strong pointer would make a
  // cycle.
  PipelineClassifyHost(client::ClientContext& ctx, ReceiveNeeds needs, std::weak_ptr<ReceivePipeline> pipeline)
      : ctx_(ctx), alive_(ctx.keep_alive()), needs_(std::move(needs)), pipeline_(std::move(pipeline)) {}

  OwnAddresses own_addresses() override {
    auto alive = alive_.lock();
    if (!alive) return {};
    return OwnAddresses{ctx_.pn(), ctx_.lid()};
  }
  void spawn_parsing_error_nack(std::shared_ptr<const OwnedNodeRef> stanza) override {
    auto alive = alive_.lock();
    if (!alive) return;
    needs_.answers->spawn_stanza_nack(stanza, nack::NackReason(nack::NackReason::ParsingError).debug());
  }
  asio::awaitable<void> dispatch_parsed_message(oriel_proto::Message message, std::shared_ptr<const MessageInfo> info) override {
    // The locked pointer lives in the coroutine frame, so the pipeline outlasts the forwarded call
    // even while that is suspended.
    auto p = pipeline_.lock();
    if (!p) co_return;
    co_await p->dispatch_parsed_message(std::move(message), std::move(info), false);
  }
  asio::awaitable<void> learn_lid_pn(LearnedLidPn pair, bool offline) override {
    auto alive = alive_.lock();
    if (!alive) co_return;
    Jid lid = Jid::lid(pair.lid_user);
    Jid pn = Jid::pn(pair.pn_user);
    // The source decides the argument order: for PeerLidMessage the LID goes first, otherwise the
    // phone number does. Both are Jid values, so the compiler would not notice a swap.
    if (pair.source == LidLearningSource::PeerLidMessage) {
      co_await needs_.lids.learn_fast(std::move(lid), std::move(pn), offline);
    } else {
      co_await needs_.lids.learn_fast(std::move(pn), std::move(lid), offline);
    }
  }
  asio::awaitable<std::optional<std::string>> current_lid(std::string pn_user) override {
    auto alive = alive_.lock();
    if (!alive) co_return std::nullopt;
    co_return co_await needs_.lids.cache()->get_current_lid(pn_user);
  }
  bool spawn_custom_enc_handler(std::string_view, const NodeRef&, std::shared_ptr<const MessageInfo>) override {
    return false;  // no custom payload handlers are installed
  }
  asio::awaitable<bool> dispatch_undecryptable_event(std::shared_ptr<const MessageInfo> info, UnavailableType type,
                                                     bool is_unavailable, bool hide) override {
    auto alive = alive_.lock();
    if (!alive) co_return false;
    // The type crosses this port as one byte, so the values of UnavailableType must fit in 0 to
    // 255.
    co_return co_await needs_.answers->dispatch_undecryptable_event(std::move(info), static_cast<std::uint8_t>(type),
                                                                    is_unavailable, hide);
  }
  asio::awaitable<bool> run_pdo_request(std::shared_ptr<const MessageInfo> info) override {
    auto alive = alive_.lock();
    if (!alive) co_return false;
    co_return co_await needs_.answers->run_pdo_request(std::move(info));
  }
  // Does nothing when no ack node can be built from the info. A failed send is only logged, so the
  // caller cannot tell whether the ack went out.
  asio::awaitable<void> send_transport_ack(std::shared_ptr<const MessageInfo> info) override {
    auto alive = alive_.lock();
    if (!alive) co_return;
    auto node = build_message_ack_node(*info, ctx_.pn());
    if (!node) co_return;
    auto sent = co_await ctx_.send_node(std::move(*node));
    if (!sent) receive_log()->warn("[msg:{}] transport ack not sent: {}", info->id, sent.error().message());
  }
  // Acknowledges a stanza straight from its node, without message info. The bytes are encoded
  // before the task starts, so the task carries its own buffer and does not need the stanza.
  void spawn_node_transport_ack(std::shared_ptr<const OwnedNodeRef> stanza) override {
    auto alive = alive_.lock();
    if (!alive) return;
    auto bytes = client::encode_ack_bytes(stanza->root(), ctx_.pn(), false);
    if (!bytes) {
      oriel_core::log::logger("oriel::client::node_io")->warn("Failed to send node transport ack: {}", bytes.error().message());
      return;
    }
    // The task keeps the client alive until the ack is sent.
    auto task = [](std::shared_ptr<const void>, client::ClientContext& ctx,
                   std::vector<std::uint8_t> b) -> asio::awaitable<void> {
      auto sent = co_await ctx.connection().send_raw_bytes(std::move(b));
      if (!sent) oriel_core::log::logger("oriel::client::node_io")->warn("Failed to send node transport ack: {}", sent.error().message());
    };
    // The client's pointer is passed as a parameter because the coroutine copies its parameters
    // into its frame. A capture would live in the lambda object, which is gone when this method
    // returns while the task may still be running.
    auto t = task(alive, ctx_, std::move(*bytes));
    ctx_.spawn_tracked(std::move(t));
  }
  // A task handed over after the client is gone is dropped without being run.
  void flush_scope_spawn(oriel_core::runtime::Task task) override {
    auto alive = alive_.lock();
    if (!alive) return;
    ctx_.spawn_tracked(std::move(task));
  }

 private:
  client::ClientContext& ctx_;
  std::weak_ptr<const void> alive_;
  ReceiveNeeds needs_;
  std::weak_ptr<ReceivePipeline> pipeline_;
};

}  // namespace

// The nack source supplies class, id and recipient, so acks and nacks address a message alike. The
// participant is added only if the source has one, and the sender, in its non-AD form, only if the
// own phone number address is known. An empty result means no source could be derived.
std::optional<oriel_binary::Node> build_message_ack_node(const MessageInfo& info, const std::optional<Jid>& own_pn) {
  auto source = nack::NackSource::from_message(info);
  if (!source) return std::nullopt;
  oriel_binary::NodeBuilder b =
      oriel_binary::NodeBuilder("ack").attr("class", source->class_name).attr("id", source->id).attr("to", source->to);
  if (source->participant) b = std::move(b).attr("participant", *source->participant);
  if (own_pn) b = std::move(b).attr("from", own_pn->to_non_ad());
  return std::move(b).build();
}

// Leaves host_ and lanes_ unset, since both need a weak pointer to an object already owned by a
// shared_ptr. The object is usable only after create has filled them in.
ReceivePipeline::ReceivePipeline(client::ClientContext& ctx, ReceiveNeeds needs, const DurabilityHookSlot& hook)
    : ctx_(ctx),
      alive_(ctx.keep_alive()),
      needs_(std::move(needs)),
      hook_(hook),
      lane_generation_(std::make_shared<std::atomic<std::uint64_t>>(ctx.current_generation())) {}

// Builds the parts in the order they depend on each other: the pipeline, then the host that points
// back to it, then the lanes whose work uses the host. needs is copied into the pipeline first and
// moved into the host afterwards, so each has its own set.
std::shared_ptr<ReceivePipeline> ReceivePipeline::create(client::ClientContext& ctx, ReceiveNeeds needs,
                                                         const DurabilityHookSlot& hook, std::uint64_t lane_capacity) {
  auto p = std::shared_ptr<ReceivePipeline>(new ReceivePipeline(ctx, needs, hook));
  p->host_ = std::make_shared<PipelineClassifyHost>(ctx, std::move(needs), p);
  std::weak_ptr<ReceivePipeline> weak = p;
  // Captures a weak pointer because the pipeline owns the lanes and the lanes own this function; a
  // strong one would keep the pipeline alive forever.
  ProcessClassified process = [weak](ClassifiedMessage classified, std::uint64_t generation) -> asio::awaitable<void> {
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->process_classified_message(std::move(classified), generation);
  };
  auto work = make_classifying_lane_work(p->host_, p->lane_generation_, std::move(process));
  // A capacity of 0 is raised to 1, while 64 stays 64.
  p->lanes_ = std::make_unique<ChatLanes>(ctx.runtime(), p->lane_generation_, std::move(work),
                                          std::max<std::uint64_t>(1, lane_capacity));
  return p;
}

// Returns whether a lane accepted the stanza. skip_ack must not be null and is only ever set to
// true here, so the caller has to initialise it.
asio::awaitable<bool> ReceivePipeline::handle_inline(client::SharedNode node, bool* skip_ack) {
  auto self = shared_from_this();
  auto alive = alive_.lock();
  if (!alive) co_return false;
  // A new connection: lanes of the old one are let go (their queued stanzas are left to
  // redelivery by their workers' generation check), new lanes belong to the new one.
  const std::uint64_t gen = ctx_.current_generation();
  // The exchange stores the new generation and reports the old one in a single step, so just one
  // of several concurrent calls clears the lanes. With 4 stored and 5 current, the first call gets
  // 4 and clears; the next gets 5 and goes straight to enqueue.
  if (lane_generation_->exchange(gen, std::memory_order_acq_rel) != gen) co_await lanes_->clear();
  auto result = co_await lanes_->enqueue(std::move(node));
  if (result.skip_ack) *skip_ack = true;
  co_return result.accepted;
}

// Empties the lanes without touching the stored generation, so a later stanza on the same
// connection is simply enqueued again.
asio::awaitable<void> ReceivePipeline::clear_lanes() {
  auto self = shared_from_this();
  co_await lanes_->clear();
}

}  // namespace oriel::message

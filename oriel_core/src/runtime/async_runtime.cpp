#include "oriel_core/runtime/async_runtime.hpp"

#include <algorithm>
#include <thread>

#include "oriel_core/runtime_impl.hpp"
#include "runtime/context.hpp"

namespace oriel_core::runtime {
namespace {

unsigned default_workers() { return std::max(1u, std::thread::hardware_concurrency()); }
unsigned default_blocking() { return std::max(4u, std::thread::hardware_concurrency()); }

}  // namespace

AsyncRuntime::AsyncRuntime(std::unique_ptr<detail::Context> ctx) : ctx_(std::move(ctx)) {}
AsyncRuntime::~AsyncRuntime() = default;

void AsyncRuntime::run_root(Task root) { ctx_->block_on(std::move(root)); }

AsyncRuntime::EnterGuard::EnterGuard(detail::Context* ctx) : prev_(detail::Context::exchange_current(ctx)) {}
AsyncRuntime::EnterGuard::~EnterGuard() { detail::Context::exchange_current(prev_); }

AsyncRuntime::EnterGuard AsyncRuntime::enter() { return EnterGuard(ctx_.get()); }

std::shared_ptr<Runtime> AsyncRuntime::handle() const { return std::make_shared<runtime_impl::DefaultRuntime>(); }

std::size_t AsyncRuntime::live_tasks() const { return ctx_->live_tasks(); }

MultiThreadRuntime::MultiThreadRuntime(unsigned worker_threads, unsigned blocking_threads)
    : AsyncRuntime(std::make_unique<detail::Context>(detail::Flavor::MultiThread,
                                                     worker_threads ? worker_threads : default_workers(),
                                                     blocking_threads ? blocking_threads : default_blocking(), nullptr)) {}

CurrentThreadRuntime::CurrentThreadRuntime(unsigned blocking_threads)
    : AsyncRuntime(std::make_unique<detail::Context>(detail::Flavor::CurrentThread, 1,
                                                     blocking_threads ? blocking_threads : default_blocking(), nullptr)) {}

}  // namespace oriel_core::runtime

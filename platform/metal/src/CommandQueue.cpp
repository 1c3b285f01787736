/*
 * Runs command buffers in the order they took a place in the queue, on the thread that commits. A
 * buffer takes its place when enqueued, explicitly or by commit. The queue runs buffers from the
 * front only while the front one is committed, so an enqueued but uncommitted buffer holds back
 * those behind it until it commits or is destroyed. One thread drains at a time; a commit made
 * meanwhile returns at once, and the draining thread runs its buffer. Locks are taken queue first,
 * then buffer.
 */
#include "metal/CommandQueue.h"

#include <algorithm>

#include "Commands.h"
#include "metal/CommandEncoder.h"
#include "metal/PixelFormat.h"

namespace metal {

CommandQueue::CommandQueue(std::shared_ptr<Device> device) : device_(std::move(device)) {}

std::string CommandQueue::label() const {
  std::lock_guard guard(mutex_);
  return label_;
}

void CommandQueue::setLabel(std::string label) {
  std::lock_guard guard(mutex_);
  label_ = std::move(label);
}

std::shared_ptr<CommandBuffer> CommandQueue::commandBuffer() {
  return std::make_shared<CommandBuffer>(shared_from_this());
}

void CommandQueue::enqueueLocked(CommandBuffer* buffer) {
  // The caller holds the queue mutex; a second enqueue keeps the buffer's first place.
  if (buffer->enqueued_) return;
  buffer->enqueued_ = true;
  pending_.push_back({buffer, nullptr});
  std::lock_guard guard(buffer->mutex_);
  buffer->status_ = CommandBufferStatus::Enqueued;
}

void CommandQueue::markCommitted(const std::shared_ptr<CommandBuffer>& buffer) {
  {
    std::lock_guard guard(mutex_);
    enqueueLocked(buffer.get());
    for (auto& slot : pending_) {
      // The stored shared_ptr keeps the buffer alive until it has run, even if its caller lets go
      // of it.
      if (slot.buffer == buffer.get()) slot.committed = buffer;
    }
    std::lock_guard bufferGuard(buffer->mutex_);
    buffer->status_ = CommandBufferStatus::Committed;
  }
  runReadyBuffers();
}

void CommandQueue::forget(CommandBuffer* buffer) {
  {
    std::lock_guard guard(mutex_);
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [&](const Slot& slot) { return slot.buffer == buffer; });
    if (it == pending_.end()) return;
    pending_.erase(it);
  }
  // Buffers behind the abandoned one may be ready now.
  runReadyBuffers();
}

void CommandQueue::runReadyBuffers() {
  std::unique_lock lock(mutex_);
  if (draining_) return;  // the draining thread will reach what we added
  draining_ = true;
  while (!pending_.empty() && pending_.front().committed) {
    auto buffer = std::move(pending_.front().committed);
    pending_.pop_front();
    // The lock is released while a buffer runs, so other threads can enqueue and commit; they find
    // draining_ set and leave their buffers to this loop.
    lock.unlock();
    buffer->run();
    // The queue's reference is dropped before relocking, so a buffer whose last owner was the
    // queue is destroyed without the queue lock held.
    buffer.reset();
    lock.lock();
  }
  draining_ = false;
}

CommandBuffer::CommandBuffer(std::shared_ptr<CommandQueue> queue) : queue_(std::move(queue)) {}

CommandBuffer::~CommandBuffer() {
  // Only a buffer enqueued and never committed can still hold a place in the queue.
  if (!committed_) queue_->forget(this);
}

const std::shared_ptr<Device>& CommandBuffer::device() const { return queue_->device(); }

CommandBufferStatus CommandBuffer::status() const {
  std::lock_guard guard(mutex_);
  return status_;
}

// New work is refused after commit, and while a pass is open whose encoder has not called
// endEncoding.
bool CommandBuffer::canEncode() const { return !committed_ && !(openPass_ && !openPass_->ended); }

void CommandBuffer::endOpenPass() {
  if (openPass_) openPass_->ended = true;
  openPass_.reset();
}

std::shared_ptr<ComputeCommandEncoder> CommandBuffer::computeCommandEncoder() {
  if (!canEncode()) return nullptr;
  auto pass = std::make_shared<detail::ComputePass>();
  commands_.push_back(pass);
  openPass_ = pass;
  return std::make_shared<ComputeCommandEncoder>(pass);
}

std::shared_ptr<RenderCommandEncoder> CommandBuffer::renderCommandEncoderWithDescriptor(
    const RenderPassDescriptor& pass) {
  const auto& attachment = pass.colorAttachments[0];
  // Only colour attachment 0 is used, and the default viewport covers its whole texture.
  if (!canEncode() || !attachment.texture || !isRenderable(attachment.texture->pixelFormat())) {
    return nullptr;
  }
  auto render = std::make_shared<detail::RenderPass>();
  render->attachment = attachment;
  render->viewport = {0.0,
                      0.0,
                      static_cast<double>(attachment.texture->width()),
                      static_cast<double>(attachment.texture->height()),
                      0.0,
                      1.0};
  commands_.push_back(render);
  openPass_ = render;
  return std::make_shared<RenderCommandEncoder>(render);
}

void CommandBuffer::encodeHostWork(std::string description, std::function<void()> work) {
  if (!canEncode()) return;
  commands_.push_back(std::make_shared<detail::HostWork>(std::move(description), std::move(work)));
}

void CommandBuffer::enqueue() {
  std::lock_guard guard(queue_->mutex_);
  queue_->enqueueLocked(this);
}

void CommandBuffer::commit() {
  // Ending the open pass makes encoder calls after commit do nothing. The buffer may already have
  // run on this thread when markCommitted returns.
  if (committed_) return;
  endOpenPass();
  progress_ = foundation::Progress::current();
  committed_ = true;
  queue_->markCommitted(shared_from_this());
}

void CommandBuffer::run() {
  {
    std::lock_guard guard(mutex_);
    status_ = CommandBufferStatus::Scheduled;
  }
  {
    // The buffer may run on another request's committing thread: its work is its committer's.
    foundation::Progress::Scope scope(progress_);
    for (auto& command : commands_) {
      command->execute();
      foundation::reportProgress();
    }
  }
  // Handlers are taken out under the lock and called after it is released, so a handler may call
  // back into this buffer without deadlock.
  std::vector<std::function<void(CommandBuffer&)>> handlers;
  {
    std::lock_guard guard(mutex_);
    status_ = CommandBufferStatus::Completed;
    handlers.swap(handlers_);
  }
  completed_.notify_all();
  for (auto& handler : handlers) handler(*this);
}

void CommandBuffer::waitUntilCompleted() {
  std::unique_lock lock(mutex_);
  // A buffer not yet committed would never complete, so waiting returns at once.
  if (status_ < CommandBufferStatus::Committed) return;
  completed_.wait(lock, [&] { return status_ == CommandBufferStatus::Completed; });
}

void CommandBuffer::addCompletedHandler(std::function<void(CommandBuffer&)> handler) {
  {
    std::lock_guard guard(mutex_);
    if (status_ != CommandBufferStatus::Completed) {
      handlers_.push_back(std::move(handler));
      return;
    }
  }
  // On a buffer that has already completed, the handler runs at once on the calling thread.
  handler(*this);
}

std::vector<std::string> CommandBuffer::commandDescriptions() const {
  std::vector<std::string> lines;
  for (const auto& command : commands_) command->describe(lines);
  return lines;
}

}  // namespace metal

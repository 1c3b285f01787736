#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/Progress.h"
#include "metal/Types.h"

namespace metal {

class CommandBuffer;
class ComputeCommandEncoder;
class Device;
class RenderCommandEncoder;
struct RenderPassDescriptor;

namespace detail {
class Command;
}  // namespace detail

// Orders the command buffers made from it (MTLCommandQueue): they run in the order in which
// they were enqueued (commit enqueues one that is not yet), each after the one before has
// completed. Buffers of different queues run independently. Safe from any thread.
class CommandQueue : public std::enable_shared_from_this<CommandQueue> {
 public:
  const std::shared_ptr<Device>& device() const { return device_; }
  std::string label() const;
  void setLabel(std::string label);

  // A new command buffer of this queue; never null.
  std::shared_ptr<CommandBuffer> commandBuffer();

  explicit CommandQueue(std::shared_ptr<Device> device);
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

 private:
  friend class CommandBuffer;
  struct Slot {
    CommandBuffer* buffer;
    std::shared_ptr<CommandBuffer> committed;  // set on commit: keeps it alive until it ran
  };
  void enqueueLocked(CommandBuffer* buffer);
  void markCommitted(const std::shared_ptr<CommandBuffer>& buffer);
  void forget(CommandBuffer* buffer);
  void runReadyBuffers();

  std::shared_ptr<Device> device_;
  // Guards label_, pending_ and draining_; taken before a command buffer's own lock, never
  // held while a buffer runs.
  mutable std::mutex mutex_;
  std::string label_;
  std::deque<Slot> pending_;  // enqueued, not yet run, in enqueue order
  bool draining_ = false;     // a thread is running this queue's ready buffers
};

// Recorded GPU work (MTLCommandBuffer). Encoding happens on one thread; commit runs the
// queue's ready buffers in order on the committing thread (the work of each spread over the
// worker pool), so that a committed buffer whose predecessors are done has completed when
// commit returns. Status, waiting and handlers are safe from any thread.
class CommandBuffer : public std::enable_shared_from_this<CommandBuffer> {
 public:
  ~CommandBuffer();
  CommandBuffer(const CommandBuffer&) = delete;
  CommandBuffer& operator=(const CommandBuffer&) = delete;

  const std::shared_ptr<CommandQueue>& commandQueue() const { return queue_; }
  const std::shared_ptr<Device>& device() const;
  const std::string& label() const { return label_; }
  void setLabel(std::string label) { label_ = std::move(label); }
  CommandBufferStatus status() const;

  // A compute encoder recording into this buffer; null while another encoder is open or
  // after commit.
  std::shared_ptr<ComputeCommandEncoder> computeCommandEncoder();
  // A render encoder for `pass`; null without a colour attachment 0 texture of a renderable
  // format, while another encoder is open, or after commit.
  std::shared_ptr<RenderCommandEncoder> renderCommandEncoderWithDescriptor(
      const RenderPassDescriptor& pass);
  // Records work of another platform layer (image filters, image contexts) that runs in
  // order with this buffer's passes, on the thread that runs the buffer. Ignored after commit.
  void encodeHostWork(std::string description, std::function<void()> work);

  // Reserves the buffer's place in its queue's order. Once only; later calls do nothing.
  void enqueue();
  // Ends an open encoder, enqueues when needed and submits. Once only. The buffer's work,
  // whichever thread runs it, counts for the committing thread's current foundation::Progress
  // (each command a step).
  void commit();
  // Returns when the buffer has completed; at once for a buffer never committed.
  void waitUntilCompleted();
  // Called once after completion, on the thread that ran the buffer (at once when already
  // completed).
  void addCompletedHandler(std::function<void(CommandBuffer&)> handler);

  // One line per recorded command, in order ("dispatch erosionKernel 121x68x1 / 16x16x1").
  std::vector<std::string> commandDescriptions() const;

  explicit CommandBuffer(std::shared_ptr<CommandQueue> queue);

 private:
  friend class CommandQueue;
  bool canEncode() const;
  void endOpenPass();
  void run();

  std::shared_ptr<CommandQueue> queue_;
  std::string label_;
  // Written by the encoding thread until commit, read by the running thread after it.
  std::vector<std::shared_ptr<detail::Command>> commands_;
  std::shared_ptr<detail::Command> openPass_;       // the pass of the open encoder
  std::shared_ptr<foundation::Progress> progress_;  // the committer's; set at commit
  bool enqueued_ = false;                           // guarded by the queue's mutex
  bool committed_ = false;                          // written once by the encoding thread
  // Guards status_ and handlers_; the last lock taken.
  mutable std::mutex mutex_;
  std::condition_variable completed_;
  CommandBufferStatus status_ = CommandBufferStatus::NotEnqueued;
  std::vector<std::function<void(CommandBuffer&)>> handlers_;
};

}  // namespace metal

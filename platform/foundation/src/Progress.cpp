/*
 * Keeps one current Progress per thread. Scope installs a progress for its lifetime and puts back
 * the one it replaced, so scopes on a thread must end in reverse order of creation. Unmeasured
 * counts an open unmeasured section on whichever progress was current when it was made.
 * reportProgress steps the current progress, if there is one.
 */
#include "foundation/Progress.h"

#include <utility>

namespace foundation {

namespace {

// Each thread's current progress: set and cleared only by Scope, on that thread.
thread_local std::shared_ptr<Progress> currentProgress;

}  // namespace

const std::shared_ptr<Progress>& Progress::current() { return currentProgress; }

Progress::Scope::Scope(std::shared_ptr<Progress> progress)
    : previous_(std::exchange(currentProgress, std::move(progress))) {}

Progress::Scope::~Scope() { currentProgress = std::move(previous_); }

// Holds its own reference, so the destructor decrements the same object even if a later Scope
// changes the thread's current progress.
Progress::Unmeasured::Unmeasured() : progress_(currentProgress) {
  if (progress_) progress_->unmeasured_.fetch_add(1, std::memory_order_relaxed);
}

Progress::Unmeasured::~Unmeasured() {
  if (progress_) progress_->unmeasured_.fetch_sub(1, std::memory_order_relaxed);
}

void reportProgress() {
  if (Progress* progress = currentProgress.get()) progress->step();
}

}  // namespace foundation

// history_worker.cpp: the histories' worker thread and its queue.
#include "listeners/history_worker.h"

#include <signal.h>

#include <utility>

namespace trafcast {
namespace {

// Blocks every signal in the calling thread for as long as it lives, the mask before restored
// after: a thread started meanwhile keeps them blocked, so that a quit signal reaches the front
// end's signal watcher and never ends the process by its default action on this thread.
class signals_blocked {
  public:
    signals_blocked() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &before_);
    }
    ~signals_blocked() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    signals_blocked(const signals_blocked&) = delete;
    signals_blocked& operator=(const signals_blocked&) = delete;

  private:
    sigset_t before_;
};

}  // namespace

history_worker::history_worker() {
    const signals_blocked blocked;
    thread_ = std::thread([this] { serve(); });
}

history_worker::~history_worker() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void history_worker::post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
        ++posted_;
    }
    wake_.notify_one();
}

void history_worker::drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::size_t upto = posted_;
    done_.wait(lock, [&] { return finished_ >= upto; });
}

void history_worker::serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return ending_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // ending, and nothing left to do
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        lock.lock();
        ++finished_;
        done_.notify_all();
    }
}

}  // namespace trafcast

// history_worker.h: a thread of its own for the histories' hour closes (the forecasts remade and
// written, the files appended, saved, cut back), so that the capture thread only hands them
// over and never waits for them. One worker serves every station's history; each history's
// work is done in the order it was handed over.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace trafcast {

class history_worker {
  public:
    history_worker();
    // Does what was handed over, then ends the thread.
    ~history_worker();
    history_worker(const history_worker&) = delete;
    history_worker& operator=(const history_worker&) = delete;

    // Hands `job` over; it runs on the worker's thread after every job handed over before it.
    void post(std::function<void()> job);
    // Returns once every job handed over before the call has run.
    void drain();

  private:
    void serve();

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::deque<std::function<void()>> jobs_;
    std::size_t posted_ = 0, finished_ = 0;
    bool ending_ = false;
    std::thread thread_;
};

}  // namespace trafcast

// Channels between threads: an unbounded multi-producer channel, a bounded
// variant and a one-shot reply channel. Closure is seen on both sides: a
// send to a receiver that is gone fails and hands the value back; a receive
// reports `Closed` once every sender is gone and the queue is empty.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace platform::channel {

enum class RecvError { Empty, Timeout, Closed };
enum class SendError { Full, Closed };

namespace detail {

template <class T>
struct Core {
  explicit Core(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<T> queue;
  std::size_t capacity;  // 0: unbounded
  std::size_t senders = 1;
  bool receiver_alive = true;

  bool full() const { return capacity != 0 && queue.size() >= capacity; }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : core_(other.core_) { add_ref(); }
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      reset();
      core_ = other.core_;
      add_ref();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      reset();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Sender() { reset(); }

  explicit operator bool() const { return core_ != nullptr; }

  // Queues the value; on a bounded channel waits for room. Fails with the
  // value when the receiver is gone (or this sender is empty).
  std::expected<void, T> send(T value) {
    if (!core_) return std::unexpected(std::move(value));
    std::unique_lock lock(core_->mutex);
    core_->writable.wait(lock, [&] { return !core_->receiver_alive || !core_->full(); });
    if (!core_->receiver_alive) return std::unexpected(std::move(value));
    core_->queue.push_back(std::move(value));
    lock.unlock();
    core_->readable.notify_one();
    return {};
  }

  // Never waits: fails with the value and `Full` or `Closed`.
  std::expected<void, std::pair<SendError, T>> try_send(T value) {
    if (!core_) return std::unexpected(std::pair{SendError::Closed, std::move(value)});
    std::unique_lock lock(core_->mutex);
    if (!core_->receiver_alive)
      return std::unexpected(std::pair{SendError::Closed, std::move(value)});
    if (core_->full()) return std::unexpected(std::pair{SendError::Full, std::move(value)});
    core_->queue.push_back(std::move(value));
    lock.unlock();
    core_->readable.notify_one();
    return {};
  }

  // True when the receiver is gone.
  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return !core_->receiver_alive;
  }

  // Drops this sender now (as the destructor does).
  void reset() {
    if (!core_) return;
    bool last;
    {
      std::lock_guard lock(core_->mutex);
      last = --core_->senders == 0;
    }
    if (last) core_->readable.notify_all();
    core_.reset();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)) {}
  void add_ref() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  std::shared_ptr<detail::Core<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      reset();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { reset(); }

  explicit operator bool() const { return core_ != nullptr; }

  // Waits for a value; `Closed` once every sender is gone and nothing is
  // queued.
  std::expected<T, RecvError> recv() {
    if (!core_) return std::unexpected(RecvError::Closed);
    std::unique_lock lock(core_->mutex);
    core_->readable.wait(lock, [&] { return !core_->queue.empty() || core_->senders == 0; });
    return take(lock);
  }

  // Waits until the deadline; `Timeout` when it passes first.
  template <class Clock, class Dur>
  std::expected<T, RecvError> recv_until(std::chrono::time_point<Clock, Dur> deadline) {
    if (!core_) return std::unexpected(RecvError::Closed);
    std::unique_lock lock(core_->mutex);
    if (!core_->readable.wait_until(
            lock, deadline, [&] { return !core_->queue.empty() || core_->senders == 0; }))
      return std::unexpected(RecvError::Timeout);
    return take(lock);
  }

  template <class Rep, class Period>
  std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
    const auto now = std::chrono::steady_clock::now();
    // A bound too large to add means no bound.
    if (timeout >= std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(
                       std::chrono::steady_clock::time_point::max() - now))
      return recv();
    return recv_until(now + std::chrono::ceil<std::chrono::steady_clock::duration>(timeout));
  }

  // Never waits: `Empty` when nothing is queued but a sender lives.
  std::expected<T, RecvError> try_recv() {
    if (!core_) return std::unexpected(RecvError::Closed);
    std::unique_lock lock(core_->mutex);
    if (core_->queue.empty())
      return std::unexpected(core_->senders == 0 ? RecvError::Closed : RecvError::Empty);
    return take(lock);
  }

  // Closes the receiving side: later sends fail; queued values are dropped.
  void reset() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_alive = false;
      dropped.swap(core_->queue);
    }
    core_->writable.notify_all();
    core_.reset();
    // `dropped` is destroyed here, outside the lock.
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)) {}

  std::expected<T, RecvError> take(std::unique_lock<std::mutex>& lock) {
    if (core_->queue.empty()) return std::unexpected(RecvError::Closed);
    T value = std::move(core_->queue.front());
    core_->queue.pop_front();
    const bool bounded = core_->capacity != 0;
    lock.unlock();
    if (bounded) core_->writable.notify_one();
    return value;
  }

  std::shared_ptr<detail::Core<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto core = std::make_shared<detail::Core<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

// A channel without a capacity limit.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  return make_channel<T>(0);
}

// A channel holding at most `capacity` (at least 1) values.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  return make_channel<T>(capacity == 0 ? 1 : capacity);
}

// A reply channel for one value: a move-only sender that can send once.
template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(Sender<T> inner) : inner_(std::move(inner)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) noexcept = default;
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;

  explicit operator bool() const { return static_cast<bool>(inner_); }

  // Sends the one value and closes; fails with the value when the receiver
  // is gone or a value was already sent.
  std::expected<void, T> send(T value) {
    if (!inner_) return std::unexpected(std::move(value));
    auto r = inner_.try_send(std::move(value));
    inner_.reset();
    if (!r) return std::unexpected(std::move(r.error().second));
    return {};
  }

 private:
  Sender<T> inner_;
};

template <class T>
using OneshotReceiver = Receiver<T>;

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto [tx, rx] = make_channel<T>(1);
  return {OneshotSender<T>(std::move(tx)), std::move(rx)};
}

}  // namespace platform::channel

/*
 * Records audio from a PulseAudio server and offers it through WASAPI-style interfaces. One
 * Connection owns the threaded mainloop and the context, and the enumerator, devices, volumes and
 * clients made here share it by pointer. For a request, the calling thread takes the mainloop
 * lock, calls ensure() to get a ready context, starts an operation and sleeps until a callback on
 * the mainloop thread signals it. Recorded samples travel the other way: the read callback copies
 * them into the slots of PulseClient, and the capture thread takes them out under queue_mutex_
 * alone. A client must be initialized before it can be started or hand out its capture client or
 * clock. Device changes arrive as subscription events and are passed to a separate thread that
 * calls the registered notification clients.
 */
#include "platform/audio/pulse/pulse_system.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/pulse/utf16.hpp"
#include "platform/channel/channel.hpp"
#include "platform/clock/clock.hpp"
#include "platform/thread/thread.hpp"

namespace platform::audio::pulse {
namespace {

// One device period: 10 ms.
constexpr std::int64_t kPeriod100ns = 100000;
// A buffer duration of 0 asks for 100 ms.
constexpr std::int64_t kDefaultBuffer100ns = 1000000;
// The packet queue of a stream holds 2 s.
constexpr std::uint32_t kQueueMillis = 2000;

// E_FAIL doubles as "no specific meaning": several callers test for it and put a code of their own
// in its place, as entity() does with AUDCLNT_E_DEVICE_INVALIDATED. PA_OK has no case and lands in
// the default too, so the result is a failure code even when the context has no error recorded.
HRESULT map_pa_error(int error) {
  switch (error) {
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_INVALIDSERVER:
    case PA_ERR_NOTSUPPORTED:
    case PA_ERR_TIMEOUT:
      return AUDCLNT_E_SERVICE_NOT_RUNNING;
    case PA_ERR_NOENTITY:
      return AUDCLNT_E_DEVICE_INVALIDATED;
    case PA_ERR_ACCESS:
    case PA_ERR_AUTHKEY:
      return E_ACCESSDENIED;
    case PA_ERR_BUSY:
      return AUDCLNT_E_DEVICE_IN_USE;
    // The same code that PulseClient::state_cb stores when the server goes away. While a
    // connection is still being set up, ensure() replaces it with AUDCLNT_E_SERVICE_NOT_RUNNING.
    case PA_ERR_CONNECTIONTERMINATED:
      return HRESULT_ERROR_NOT_FOUND;
    default:
      return E_FAIL;
  }
}

// Holds the mainloop lock for a scope. The mainloop thread runs no callbacks meanwhile, so the
// context, the streams and the fields the callbacks share can be used. pa_threaded_mainloop_wait
// gives the lock up while it sleeps, so anything read before a wait may have changed after it.
// Copying is off because a copy would unlock a second time.
class MainloopLock {
 public:
  explicit MainloopLock(pa_threaded_mainloop* m) : m_(m) { pa_threaded_mainloop_lock(m_); }
  ~MainloopLock() { pa_threaded_mainloop_unlock(m_); }
  MainloopLock(const MainloopLock&) = delete;
  MainloopLock& operator=(const MainloopLock&) = delete;

 private:
  pa_threaded_mainloop* m_;
};

// Describes a sink as well as a source. The strings are copies because PulseAudio's info
// structures are valid only during the callback that delivers them.
struct SourceEntry {
  std::string name;
  std::string description;
  std::optional<std::string> product_name;
  std::uint32_t rate = 0;
  std::uint8_t channels = 0;
  bool monitor = false;
  bool muted = false;
};

SourceEntry entry_of(const pa_source_info* i) {
  SourceEntry e;
  e.name = i->name ? i->name : "";
  e.description = i->description ? i->description : "";
  // A missing property leaves the optional empty, which PulseProperties later reports as a key
  // without a value.
  if (const char* p = pa_proplist_gets(i->proplist, "device.product.name")) e.product_name = p;
  e.rate = i->sample_spec.rate;
  e.channels = i->sample_spec.channels;
  // A monitor source records what a sink plays and carries the index of that sink; a real input
  // has PA_INVALID_INDEX here.
  e.monitor = i->monitor_of_sink != PA_INVALID_INDEX;
  e.muted = i->mute != 0;
  return e;
}

// Sinks have no counterpart to monitor_of_sink, so monitor keeps its default of false and the
// monitor filters let them through.
SourceEntry entry_of(const pa_sink_info* i) {
  SourceEntry e;
  e.name = i->name ? i->name : "";
  e.description = i->description ? i->description : "";
  if (const char* p = pa_proplist_gets(i->proplist, "device.product.name")) e.product_name = p;
  e.rate = i->sample_spec.rate;
  e.channels = i->sample_spec.channels;
  e.muted = i->mute != 0;
  return e;
}

// Lives on the stack of the waiting thread while list_cb writes to it through a raw pointer. That
// thread must therefore not leave its function before Connection::wait has seen the operation end.
struct ListResult {
  pa_threaded_mainloop* loop;
  std::vector<SourceEntry> entries;
  bool failed = false;
};

// PulseAudio calls this once per item with eol 0, then once more with a positive eol, or with a
// negative one on error. Two sources thus give three calls: two entries are added and the third
// call signals. Signalling at the end alone spares the waiter a wake-up for each item.
template <class Info>
void list_cb(pa_context*, const Info* i, int eol, void* ud) {
  auto* r = static_cast<ListResult*>(ud);
  if (eol < 0) r->failed = true;
  if (eol == 0 && i) r->entries.push_back(entry_of(i));
  if (eol != 0) pa_threaded_mainloop_signal(r->loop, 0);
}

struct ServerResult {
  pa_threaded_mainloop* loop;
  std::string default_source;
  std::string default_sink;
};

// A null info means that the query failed. The names then stay empty, and default_name() answers
// HRESULT_ERROR_NOT_FOUND for an empty name.
void server_cb(pa_context*, const pa_server_info* i, void* ud) {
  auto* r = static_cast<ServerResult*>(ud);
  if (i) {
    r->default_source = i->default_source_name ? i->default_source_name : "";
    r->default_sink = i->default_sink_name ? i->default_sink_name : "";
  }
  pa_threaded_mainloop_signal(r->loop, 0);
}

struct SuccessResult {
  pa_threaded_mainloop* loop;
  // Starts as false so that an operation cancelled before its callback ran does not read as a
  // success.
  bool ok = false;
};

void success_cb(pa_context*, int success, void* ud) {
  auto* r = static_cast<SuccessResult*>(ud);
  r->ok = success != 0;
  pa_threaded_mainloop_signal(r->loop, 0);
}

// Does the work of success_cb for stream operations, whose callback type takes a pa_stream in
// place of the context.
void stream_success_cb(pa_stream*, int success, void* ud) {
  auto* r = static_cast<SuccessResult*>(ud);
  r->ok = success != 0;
  pa_threaded_mainloop_signal(r->loop, 0);
}

class PulseSystem;

// The connection to the server and what it reports, shared by every object
// of the backing. Every method is called with the mainloop lock held
// unless it says otherwise.
class Connection {
 public:
  // Leaves loop_ either running or null. No server is contacted here; the first ensure() does
  // that.
  explicit Connection(std::optional<std::string> server) : server_(std::move(server)) {
    loop_ = pa_threaded_mainloop_new();
    if (loop_) {
      pa_threaded_mainloop_set_name(loop_, "pulse-mainloop");
      if (pa_threaded_mainloop_start(loop_) < 0) {
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
      }
    }
  }
  ~Connection() {
    if (!loop_) return;
    {
      // The mainloop thread is still running, so the context must be taken down under the lock.
      // The inner scope then releases it, because pa_threaded_mainloop_stop joins that thread and
      // would deadlock if the caller still held the lock.
      MainloopLock lock(loop_);
      drop_context();
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return ctx_; }

  // Makes sure the context is connected; re-connects a lost one.
  HRESULT ensure() {
    if (!loop_) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    // With a ready context this is just a state check, so callers run it before their requests
    // instead of keeping track of the connection themselves.
    if (ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY) return S_OK;
    // A PulseAudio context that has failed or ended cannot be connected again, so the old one is
    // dropped and a new one is built.
    drop_context();
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "vocarin");
    ctx_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "vocarin", props);
    // The context keeps its own copy of the properties, so this one can be freed at once, whether
    // or not the context was created.
    pa_proplist_free(props);
    if (!ctx_) return AUDCLNT_E_SERVICE_NOT_RUNNING;
    // Must be in place before connecting: the loop below sleeps until state_cb signals a change of
    // state.
    pa_context_set_state_callback(ctx_, &Connection::state_cb, this);
    // A null server name lets PulseAudio pick its default server. PA_CONTEXT_NOAUTOSPAWN keeps the
    // library from starting a daemon when none is running, so that case shows up as an error.
    if (pa_context_connect(ctx_, server_ ? server_->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) < 0) {
      const HRESULT code = map_pa_error(pa_context_errno(ctx_));
      drop_context();
      return code == E_FAIL ? AUDCLNT_E_SERVICE_NOT_RUNNING : code;
    }
    // The state is read again after each wake-up because the context passes through several states
    // before it is ready, and because other requests signal the same mainloop.
    for (;;) {
      const pa_context_state_t st = pa_context_get_state(ctx_);
      if (st == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(st)) {
        // The error has to be read before drop_context() clears ctx_. A link that breaks during
        // the handshake counts as a service that is not running, just like an error with no
        // specific mapping.
        HRESULT code = map_pa_error(pa_context_errno(ctx_));
        if (code == E_FAIL || code == HRESULT_ERROR_NOT_FOUND) code = AUDCLNT_E_SERVICE_NOT_RUNNING;
        drop_context();
        return code;
      }
      pa_threaded_mainloop_wait(loop_);
    }
    // Comes before the subscription so that the first events are compared with known sources and
    // defaults. With empty fields, the first server event would report the existing defaults as
    // changes.
    seed_state();
    pa_context_set_subscribe_callback(ctx_, &Connection::subscribe_cb, this);
    // Nobody waits for the subscription to be confirmed. Dropping the reference does not cancel
    // the operation; PulseAudio keeps its own until the reply arrives.
    if (pa_operation* op = pa_context_subscribe(
            ctx_,
            static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE |
                                                PA_SUBSCRIPTION_MASK_SINK |
                                                PA_SUBSCRIPTION_MASK_SERVER),
            nullptr, nullptr))
      pa_operation_unref(op);
    return S_OK;
  }

  HRESULT last_error() const {
    return ctx_ ? map_pa_error(pa_context_errno(ctx_)) : AUDCLNT_E_SERVICE_NOT_RUNNING;
  }

  // Waits for an operation; false when it did not complete.
  bool wait(pa_operation* op) {
    // Takes over the caller's reference to the operation. A null pointer means the request could
    // not even be sent. The loop is needed because a signal may belong to another request or to a
    // state change. An operation cancelled by a lost connection leaves the loop as well, but gives
    // false.
    if (!op) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
  }

  HRESULT sources(std::vector<SourceEntry>* out) {
    ListResult r{loop_, {}, false};
    // The callback has filled r by the time wait() returns true. On failure *out is left as it
    // was.
    if (!wait(pa_context_get_source_info_list(ctx_, &list_cb<pa_source_info>, &r)) || r.failed)
      return last_error();
    *out = std::move(r.entries);
    return S_OK;
  }
  HRESULT sinks(std::vector<SourceEntry>* out) {
    ListResult r{loop_, {}, false};
    if (!wait(pa_context_get_sink_info_list(ctx_, &list_cb<pa_sink_info>, &r)) || r.failed)
      return last_error();
    *out = std::move(r.entries);
    return S_OK;
  }
  // The named source or sink; AUDCLNT_E_DEVICE_INVALIDATED when it is gone.
  HRESULT entity(DataFlow flow, const std::string& name, SourceEntry* out) {
    // A query by name uses the same list callback and yields one entry at most. For an unknown
    // name the callback gets a negative eol, so r.failed is set although the operation itself
    // completed; that is why both are checked.
    ListResult r{loop_, {}, false};
    pa_operation* op =
        flow == DataFlow::eCapture
            ? pa_context_get_source_info_by_name(ctx_, name.c_str(), &list_cb<pa_source_info>, &r)
            : pa_context_get_sink_info_by_name(ctx_, name.c_str(), &list_cb<pa_sink_info>, &r);
    if (!wait(op)) return last_error();
    if (r.failed || r.entries.empty()) {
      // PulseAudio normally reports PA_ERR_NOENTITY here, which already maps to
      // AUDCLNT_E_DEVICE_INVALIDATED. The fallback gives the same answer when the context holds no
      // telling error.
      const HRESULT code = last_error();
      return code == E_FAIL ? AUDCLNT_E_DEVICE_INVALIDATED : code;
    }
    *out = std::move(r.entries.front());
    return S_OK;
  }
  HRESULT server(ServerResult* out) {
    out->loop = loop_;
    if (!wait(pa_context_get_server_info(ctx_, &server_cb, out))) return last_error();
    return S_OK;
  }
  // The default endpoint's name: a monitor source counts as none.
  HRESULT default_name(DataFlow flow, std::string* name) {
    ServerResult s{};
    if (HRESULT code = server(&s); failed(code)) return code;
    const std::string& candidate = flow == DataFlow::eCapture ? s.default_source : s.default_sink;
    // HRESULT_ERROR_NOT_FOUND is this method's answer for "there is no default", whether the
    // server names none, the named one has just vanished or it is a monitor. Other failures are
    // passed on unchanged.
    if (candidate.empty()) return HRESULT_ERROR_NOT_FOUND;
    SourceEntry e;
    const HRESULT code = entity(flow, candidate, &e);
    if (code == AUDCLNT_E_DEVICE_INVALIDATED) return HRESULT_ERROR_NOT_FOUND;
    if (failed(code)) return code;
    if (e.monitor) return HRESULT_ERROR_NOT_FOUND;
    *name = candidate;
    return S_OK;
  }

  // Notification clients (called without the mainloop lock).
  void add_client(std::shared_ptr<NotificationClient> client) {
    // The mainloop thread takes clients_mutex_ in post() while it holds the mainloop lock. Taking
    // the two in the opposite order here could deadlock, hence the rule above.
    std::lock_guard lock(clients_mutex_);
    clients_.push_back(std::move(client));
    // The notification thread is started with the first client and then serves the later ones. If
    // it cannot be spawned, the flag stays false, post() drops its events and the next
    // registration tries again.
    if (!notifier_started_) {
      auto [tx, rx] = channel::unbounded<std::function<void()>>();
      notify_tx_ = std::move(tx);
      auto t = platform::thread::spawn("audio-notify", [rx = std::move(rx)]() mutable {
        while (auto job = rx.recv()) (*job)();
      });
      if (t) {
        t->detach();
        notifier_started_ = true;
      }
    }
  }
  // Removes every entry equal to the pointer, so a client registered twice is gone after one call
  // and a second call returns false. A job queued earlier holds its own copy of the list, so a
  // client may still be called shortly after its removal.
  bool remove_client(const std::shared_ptr<NotificationClient>& client) {
    std::lock_guard lock(clients_mutex_);
    const auto before = clients_.size();
    std::erase(clients_, client);
    return before != clients_.size();
  }

 private:
  // The callbacks are cleared first because disconnecting changes the context's state and would
  // otherwise call state_cb in the middle of the teardown. Does nothing without a context, so
  // ensure() can call it before the first connection too.
  void drop_context() {
    if (!ctx_) return;
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    ctx_ = nullptr;
  }

  // Wakes ensure() during connection, and also wait() when the connection fails: pending
  // operations are then cancelled without their own callbacks, so nothing else would signal the
  // waiter.
  static void state_cb(pa_context*, void* ud) {
    pa_threaded_mainloop_signal(static_cast<Connection*>(ud)->loop_, 0);
  }

  // Learns the sources and defaults so that later events can be told apart.
  void seed_state() {
    // Uses the blocking queries, so it may run on a caller's thread but not in a callback: the
    // mainloop thread cannot wait for itself. A failed query is tolerated and does not make the
    // connection fail.
    std::vector<SourceEntry> list;
    known_sources_.clear();
    if (succeeded(sources(&list)))
      for (auto& e : list) known_sources_[e.name] = e.monitor;
    ServerResult s{};
    if (succeeded(server(&s))) {
      last_default_source_ = capture_default_of(s.default_source);
      last_default_sink_ = s.default_sink;
    }
  }

  // Gives an empty string for a monitor or a source that is not known. If the default moves from
  // "mic" to a monitor, the result goes from "mic" to "" and a change to an empty id is reported;
  // a move on to another monitor gives "" again and reports nothing.
  std::string capture_default_of(const std::string& name) const {
    auto it = known_sources_.find(name);
    return it != known_sources_.end() && !it->second ? name : std::string();
  }

  // Runs on the mainloop thread: hands the notification to the layer's
  // notification thread.
  void post(std::function<void(NotificationClient&)> call) {
    std::vector<std::shared_ptr<NotificationClient>> targets;
    {
      // The list is copied under the mutex and the clients are called later without it. A client
      // can therefore register or unregister from inside its own callback, and the copied pointers
      // keep it alive until the job has run.
      std::lock_guard lock(clients_mutex_);
      if (clients_.empty() || !notifier_started_) return;
      targets = clients_;
    }
    (void)notify_tx_.send([targets = std::move(targets), call = std::move(call)] {
      for (auto& t : targets) call(*t);
    });
  }

  struct IndexQuery {
    Connection* self;
    pa_subscription_event_type_t facility;
  };

  // Answers the query that subscribe_cb makes for a new source. The closing call of the listing,
  // and an error when the source is already gone, have a nonzero eol and are ignored.
  static void new_source_cb(pa_context*, const pa_source_info* i, int eol, void* ud) {
    auto* self = static_cast<Connection*>(ud);
    if (eol != 0 || !i) return;
    self->source_names_[i->index] = i->name;
    const bool monitor = i->monitor_of_sink != PA_INVALID_INDEX;
    self->known_sources_[i->name] = monitor;
    // Monitors are recorded above, so that the default and removal handling can recognise them,
    // but they are not announced as devices.
    if (!monitor) {
      const std::u16string id = to_utf16(i->name);
      self->post([id](NotificationClient& c) { c.on_device_added(id); });
    }
  }

  static void new_sink_cb(pa_context*, const pa_sink_info* i, int eol, void* ud) {
    auto* self = static_cast<Connection*>(ud);
    if (eol != 0 || !i) return;
    self->sink_names_[i->index] = i->name;
    const std::u16string id = to_utf16(i->name);
    self->post([id](NotificationClient& c) { c.on_device_added(id); });
  }

  // Server events may leave both defaults as they were, so the names are compared with the last
  // ones reported and just a real difference is passed on. The stored name is updated before
  // posting, so a repeated event stays quiet.
  static void server_change_cb(pa_context*, const pa_server_info* i, void* ud) {
    auto* self = static_cast<Connection*>(ud);
    if (!i) return;
    const std::string source = self->capture_default_of(i->default_source_name ? i->default_source_name : "");
    const std::string sink = i->default_sink_name ? i->default_sink_name : "";
    auto report = [self](DataFlow flow, const std::string& name) {
      const std::u16string id = to_utf16(name);
      // The id and flow are captured by value because the job runs later on another thread. The
      // server has one default per direction, so a change is reported for all three roles.
      self->post([flow, id](NotificationClient& c) {
        for (Role role : {Role::eConsole, Role::eMultimedia, Role::eCommunications})
          c.on_default_device_changed(flow, role, id);
      });
    };
    if (source != self->last_default_source_) {
      self->last_default_source_ = source;
      report(DataFlow::eCapture, source);
    }
    if (sink != self->last_default_sink_) {
      self->last_default_sink_ = sink;
      report(DataFlow::eRender, sink);
    }
  }

  // Runs on the mainloop thread, where blocking in wait() would stop the very thread that has to
  // deliver the answer. Follow-up queries are therefore started with their own callback and the
  // reference is dropped at once.
  static void subscribe_cb(pa_context* c, pa_subscription_event_type_t t, std::uint32_t index,
                           void* ud) {
    auto* self = static_cast<Connection*>(ud);
    const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
      if (pa_operation* op = pa_context_get_server_info(c, &server_change_cb, self))
        pa_operation_unref(op);
      return;
    }
    if (facility != PA_SUBSCRIPTION_EVENT_SOURCE && facility != PA_SUBSCRIPTION_EVENT_SINK) return;
    const bool source = facility == PA_SUBSCRIPTION_EVENT_SOURCE;
    // An event carries an index but no name, so a new object has to be looked up before it can be
    // announced.
    if (type == PA_SUBSCRIPTION_EVENT_NEW) {
      pa_operation* op = source ? pa_context_get_source_info_by_index(c, index, &new_source_cb, self)
                                : pa_context_get_sink_info_by_index(c, index, &new_sink_cb, self);
      if (op) pa_operation_unref(op);
    } else if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
      auto& names = source ? self->source_names_ : self->sink_names_;
      auto it = names.find(index);
      if (it == names.end()) return;
      // Copied because the erase below destroys the string in the map. The name has to come from
      // the map: the object is gone from the server and can no longer be queried.
      const std::string name = it->second;
      names.erase(it);
      if (source) {
        auto known = self->known_sources_.find(name);
        // Must be looked up before the entry is erased. The removal of a monitor is kept quiet,
        // just as its arrival was.
        const bool monitor = known != self->known_sources_.end() && known->second;
        self->known_sources_.erase(name);
        if (monitor) return;
      }
      const std::u16string id = to_utf16(name);
      self->post([id](NotificationClient& cl) { cl.on_device_removed(id); });
    }
  }

 public:
  // Index maps are filled lazily by listings too.
  void remember(bool source, std::uint32_t index, const std::string& name) {
    (source ? source_names_ : sink_names_)[index] = name;
  }

 private:
  std::optional<std::string> server_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  std::map<std::uint32_t, std::string> source_names_;
  std::map<std::uint32_t, std::string> sink_names_;
  std::map<std::string, bool> known_sources_;  // name -> is a monitor
  std::string last_default_source_;
  std::string last_default_sink_;

  std::mutex clients_mutex_;
  std::vector<std::shared_ptr<NotificationClient>> clients_;
  bool notifier_started_ = false;
  channel::Sender<std::function<void()>> notify_tx_;
};

// ---- capture client ----

// The packet queue between the mainloop's read callback and the capture
// thread: fixed slots of one device period each, allocated at initialise.
class PulseClient final : public AudioClient, public std::enable_shared_from_this<PulseClient> {
 public:
  // `source`: the source to record; nothing follows the server's default.
  PulseClient(std::shared_ptr<Connection> conn, DataFlow flow, std::optional<std::string> source)
      : conn_(std::move(conn)), flow_(flow), source_(std::move(source)) {}

  // The stream calls back with a raw pointer to this object, so the callbacks are cleared under
  // the lock before disconnecting; none can then start on a half-destroyed client. Without a
  // stream there is nothing to undo, since initialize() cleans up after its own failures.
  ~PulseClient() override {
    if (!stream_) return;
    MainloopLock lock(conn_->loop());
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  // Reports float samples at the source's own rate and channel count. initialize() compares the
  // caller's format with this result, so the two must stay in step.
  HRESULT get_mix_format(WaveFormat* format) override {
    SourceEntry e;
    if (HRESULT code = resolve(&e); failed(code)) return code;
    *format = float_format(e.channels, e.rate);
    return S_OK;
  }
  HRESULT query_client2(std::shared_ptr<AudioClient2>*) override { return E_NOINTERFACE; }
  HRESULT get_device_period(std::int64_t* default_period, std::int64_t* minimum_period) override {
    if (default_period) *default_period = kPeriod100ns;
    if (minimum_period) *minimum_period = kPeriod100ns;
    return S_OK;
  }

  HRESULT initialize(ShareMode mode, std::uint32_t stream_flags, std::int64_t buffer_duration,
                     std::int64_t, const WaveFormat& format) override;

  HRESULT get_buffer_size(std::uint32_t* frames) override {
    if (!stream_) return AUDCLNT_E_NOT_INITIALIZED;
    *frames = buffer_frames_;
    return S_OK;
  }
  // May be called before or after initialize(). The mutex matters because the mainloop thread
  // copies event_ in on_read() and state_cb().
  HRESULT set_event_handle(std::shared_ptr<Event> event) override {
    std::lock_guard lock(queue_mutex_);
    event_ = std::move(event);
    return S_OK;
  }
  HRESULT get_capture_client(std::shared_ptr<CaptureClient>* out) override;
  HRESULT get_audio_clock(std::shared_ptr<AudioClock>* out) override;
  HRESULT get_stream_latency(std::int64_t* latency) override {
    if (!stream_) return AUDCLNT_E_NOT_INITIALIZED;
    *latency = kPeriod100ns;
    return S_OK;
  }
  // The stream is created corked, so no samples arrive before this call. started_ is set once the
  // server has confirmed, so a failed attempt can be repeated.
  HRESULT start() override {
    if (!stream_) return AUDCLNT_E_NOT_INITIALIZED;
    if (started_) return AUDCLNT_E_NOT_STOPPED;
    MainloopLock lock(conn_->loop());
    if (invalidated() != S_OK) return invalidated();
    SuccessResult r{conn_->loop()};
    if (!conn_->wait(pa_stream_cork(stream_, 0, &stream_success_cb, &r)) || !r.ok)
      return conn_->last_error();
    started_ = true;
    return S_OK;
  }

  // Capture thread side: never takes the mainloop lock, never allocates.
  HRESULT next_packet_size(std::uint32_t* frames) {
    std::lock_guard lock(queue_mutex_);
    // Once the stream has failed, the stored code comes back even if packets are still queued. The
    // capture thread learns of the loss here or in get_buffer() after the event has woken it.
    if (failed(invalid_)) return invalid_;
    *frames = count_ == 0 ? 0 : slot_frames_[head_];
    return S_OK;
  }
  HRESULT get_buffer(const std::uint8_t** data, std::uint32_t* frames, std::uint32_t* flags,
                     std::uint64_t* device_position, std::uint64_t* qpc_position) {
    // Hands out a pointer into samples_ without copying. It stays usable after the mutex is
    // released because on_read() writes behind the queued slots and refuses to write when the
    // queue is full; the slot is free for reuse after release_buffer().
    std::lock_guard lock(queue_mutex_);
    if (failed(invalid_)) return invalid_;
    if (count_ == 0) {
      *frames = 0;
      return AUDCLNT_S_BUFFER_EMPTY;
    }
    *data = reinterpret_cast<const std::uint8_t*>(&samples_[slot_offset(head_)]);
    *frames = slot_frames_[head_];
    *flags = slot_flags_[head_];
    *device_position = slot_position_[head_];
    *qpc_position = slot_qpc_[head_];
    return S_OK;
  }
  // A packet is released as a whole: a nonzero count frees the head slot, while 0 keeps it, so the
  // next get_buffer() returns the same packet. Moving head_ up and count_ down by one leaves
  // (head_ + count_) % slots_ unchanged, so a slot that on_read() is still filling keeps its
  // place.
  HRESULT release_buffer(std::uint32_t frames) {
    std::lock_guard lock(queue_mutex_);
    if (count_ == 0 || frames == 0) return S_OK;
    released_frames_ += slot_frames_[head_];
    head_ = (head_ + 1) % slots_;
    --count_;
    return S_OK;
  }
  // The position counts frames the reader has released, not frames recorded, and so moves in steps
  // of one packet.
  HRESULT clock_position(std::uint64_t* position, std::uint64_t* qpc) {
    std::lock_guard lock(queue_mutex_);
    *position = released_frames_;
    *qpc = platform::clock::perf_counter_now_100ns();
    return S_OK;
  }

 private:
  HRESULT resolve(SourceEntry* e) {
    MainloopLock lock(conn_->loop());
    if (HRESULT code = conn_->ensure(); failed(code)) return code;
    std::string name;
    if (source_) {
      name = *source_;
    } else if (HRESULT code = conn_->default_name(flow_, &name); failed(code)) {
      // Inside this class HRESULT_ERROR_NOT_FOUND stands for a lost server, as in state_cb. A
      // missing default device is therefore reported as an invalidated device.
      return code == HRESULT_ERROR_NOT_FOUND ? AUDCLNT_E_DEVICE_INVALIDATED : code;
    }
    return conn_->entity(flow_, name, e);
  }

  HRESULT invalidated() {
    std::lock_guard lock(queue_mutex_);
    return invalid_;
  }

  std::size_t slot_offset(std::uint32_t slot) const {
    return static_cast<std::size_t>(slot) * period_frames_ * channels_;
  }

  // Mainloop thread.
  static void read_cb(pa_stream* s, std::size_t, void* ud) {
    static_cast<PulseClient*>(ud)->on_read(s);
  }
  // The server dropped samples before they reached this client. The flag is kept until on_read()
  // opens the next slot, which then carries the discontinuity.
  static void overflow_cb(pa_stream*, void* ud) {
    auto* self = static_cast<PulseClient*>(ud);
    std::lock_guard lock(self->queue_mutex_);
    self->discontinuity_ = true;
  }
  static void state_cb(pa_stream* s, void* ud) {
    auto* self = static_cast<PulseClient*>(ud);
    // Signals on every state change, since initialize() waits for the stream to become ready
    // through this callback.
    pa_threaded_mainloop_signal(self->conn_->loop(), 0);
    const pa_stream_state_t st = pa_stream_get_state(s);
    if (st != PA_STREAM_FAILED && st != PA_STREAM_TERMINATED) return;
    pa_context* c = pa_stream_get_context(s);
    // A stream fails both when its source goes and when the connection breaks. The state of the
    // context tells the two apart.
    const bool server_gone = c == nullptr || pa_context_get_state(c) != PA_CONTEXT_READY;
    std::shared_ptr<Event> event;
    {
      std::lock_guard lock(self->queue_mutex_);
      // The first cause is kept; a later state change does not overwrite it.
      if (succeeded(self->invalid_))
        self->invalid_ = server_gone ? HRESULT_ERROR_NOT_FOUND : AUDCLNT_E_DEVICE_INVALIDATED;
      event = self->event_;
    }
    // Wakes a capture thread that would otherwise wait for packets that no longer come. The event
    // is set after the mutex is released, so the woken thread does not run straight into it.
    if (event) event->set();
  }

  // Drains everything the server has delivered and cuts it into slots of one period. With a period
  // of 480 frames, a chunk of 1000 fills two slots and leaves 40 frames in a third, which is
  // published short after the last chunk. No open slot is thus carried over to the next call.
  void on_read(pa_stream* s) {
    bool wrote = false;
    for (;;) {
      const void* data = nullptr;
      std::size_t nbytes = 0;
      // Null data with a nonzero size is a hole in the recording and is handled as silence below.
      // A size of 0 means that the buffer is empty, and then pa_stream_drop must not be called.
      if (pa_stream_peek(s, &data, &nbytes) < 0 || nbytes == 0) break;
      // Taken anew for each chunk, so the capture thread can get in between chunks.
      std::lock_guard lock(queue_mutex_);
      const std::size_t frame_bytes = std::size_t(channels_) * sizeof(float);
      std::size_t frames = nbytes / frame_bytes;
      const float* src = static_cast<const float*>(data);
      while (frames > 0) {
        if (count_ == slots_) {
          // The queue is full: the rest is lost and the next packet says so.
          discontinuity_ = true;
          // Lost frames still advance the position. If 200 slots of 480 frames are full at
          // position 96000 and 480 more are lost, the next packet starts at 96480 and carries the
          // discontinuity flag.
          total_frames_ += frames;
          break;
        }
        // The first slot behind the queued ones. It is not visible to the reader until publish()
        // raises count_.
        const std::uint32_t slot = (head_ + count_) % slots_;
        const std::uint32_t room = period_frames_ - open_frames_;
        const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(room, frames));
        float* dst = &samples_[slot_offset(slot) + std::size_t(open_frames_) * channels_];
        // The flags and position belong to the first frame of a packet, so they are set when the
        // slot is opened and not when a later chunk continues it.
        if (open_frames_ == 0) {
          slot_flags_[slot] = discontinuity_ ? AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY : 0;
          discontinuity_ = false;
          slot_position_[slot] = total_frames_;
          if (data == nullptr) slot_flags_[slot] |= AUDCLNT_BUFFERFLAGS_SILENT;
        }
        if (data == nullptr) {
          // Real zeros are written as well, since the buffer still holds old samples and a reader
          // may ignore the silent flag.
          std::fill(dst, dst + std::size_t(n) * channels_, 0.0f);
        } else {
          std::memcpy(dst, src, std::size_t(n) * frame_bytes);
          src += std::size_t(n) * channels_;
          // A slot that began with a hole but also receives real samples must not stay marked
          // silent, or the reader could discard them.
          slot_flags_[slot] &= ~AUDCLNT_BUFFERFLAGS_SILENT;
        }
        open_frames_ += n;
        total_frames_ += n;
        frames -= n;
        if (open_frames_ == period_frames_) publish(slot);
      }
      // Needed for holes too: without it the next peek would return the same chunk again.
      pa_stream_drop(s);
      wrote = true;
    }
    std::shared_ptr<Event> event;
    {
      std::lock_guard lock(queue_mutex_);
      if (open_frames_ > 0) publish((head_ + count_) % slots_);
      event = event_;
    }
    if (wrote && event) event->set();
  }

  // With queue_mutex_ held.
  void publish(std::uint32_t slot) {
    slot_frames_[slot] = open_frames_;
    const std::uint64_t now = platform::clock::perf_counter_now_100ns();
    const std::uint64_t span = std::uint64_t(open_frames_) * 10'000'000 / rate_;
    slot_qpc_[slot] = now > span ? now - span : 0;
    open_frames_ = 0;
    ++count_;
  }

  std::shared_ptr<Connection> conn_;
  DataFlow flow_;
  std::optional<std::string> source_;
  // Set once the stream is ready, so a non-null value also serves as the "initialized" mark that
  // the other methods test.
  pa_stream* stream_ = nullptr;
  bool started_ = false;
  std::uint32_t buffer_frames_ = 0;
  std::uint32_t period_frames_ = 0;
  std::uint32_t rate_ = 0;
  std::uint16_t channels_ = 0;

  // Guards the queue fields below, event_ and invalid_. Where both locks are needed, the mainloop
  // lock is taken first, as in start() and the stream callbacks; the capture side takes this one
  // alone.
  std::mutex queue_mutex_;
  std::shared_ptr<Event> event_;
  HRESULT invalid_ = S_OK;
  std::uint32_t slots_ = 0;
  std::uint32_t head_ = 0;
  std::uint32_t count_ = 0;
  // Frames written so far to the slot at (head_ + count_) % slots_, which is not yet counted in
  // count_.
  std::uint32_t open_frames_ = 0;
  bool discontinuity_ = false;
  // Counts recorded frames including those lost to a full queue, whereas released_frames_ counts
  // just the packets the reader has given back.
  std::uint64_t total_frames_ = 0;
  std::uint64_t released_frames_ = 0;
  std::vector<float> samples_;
  std::vector<std::uint32_t> slot_frames_;
  std::vector<std::uint32_t> slot_flags_;
  std::vector<std::uint64_t> slot_position_;
  std::vector<std::uint64_t> slot_qpc_;
};

HRESULT PulseClient::initialize(ShareMode mode, std::uint32_t stream_flags,
                                std::int64_t buffer_duration, std::int64_t,
                                const WaveFormat& format) {
  if (stream_) return AUDCLNT_E_ALREADY_INITIALIZED;
  if (mode != ShareMode::Shared) return AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED;
  if (flow_ != DataFlow::eCapture) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
  // Data is signalled through the event, so a caller that does not ask for event mode is turned
  // away.
  if (!(stream_flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK)) return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
  WaveFormat mix;
  if (HRESULT code = get_mix_format(&mix); failed(code)) return code;
  // No conversion flag is honoured: only the mix format itself is taken.
  if (!(format == mix)) return AUDCLNT_E_UNSUPPORTED_FORMAT;

  // The queue is sized before the stream exists and before a capture client can be had, so no
  // other thread uses these fields yet and queue_mutex_ is not needed.
  rate_ = format.samples_per_sec;
  channels_ = format.channels;
  // 48000 Hz gives 48000 * 100000 / 10,000,000 = 480 frames and 44100 Hz gives 441. The minimum of
  // 1 keeps a very low rate from giving 0, by which the slot count below is divided.
  period_frames_ = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(
                                                  std::uint64_t(rate_) * kPeriod100ns / 10'000'000));
  const std::int64_t duration = buffer_duration <= 0 ? kDefaultBuffer100ns : buffer_duration;
  // At 48000 Hz, a duration of 0 becomes 100 ms, or 4800 frames. This number is what
  // get_buffer_size() reports; the queue itself is sized from kQueueMillis.
  buffer_frames_ = std::max<std::uint32_t>(
      period_frames_,
      static_cast<std::uint32_t>(std::uint64_t(rate_) * std::uint64_t(duration) / 10'000'000));
  // At 48000 Hz this is 96000 / 480 = 200 slots. With two channels, samples_ then holds 200 * 480
  // * 2 = 192000 floats.
  slots_ = std::max<std::uint32_t>(2, std::uint32_t(std::uint64_t(rate_) * kQueueMillis / 1000 /
                                                    period_frames_));
  samples_.assign(std::size_t(slots_) * period_frames_ * channels_, 0.0f);
  slot_frames_.assign(slots_, 0);
  slot_flags_.assign(slots_, 0);
  slot_position_.assign(slots_, 0);
  slot_qpc_.assign(slots_, 0);

  MainloopLock lock(conn_->loop());
  // get_mix_format() gave the lock back, so the connection may have been lost since and is checked
  // again.
  if (HRESULT code = conn_->ensure(); failed(code)) return code;
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate_, static_cast<std::uint8_t>(channels_)};
  pa_channel_map map;
  pa_channel_map_init_auto(&map, channels_, PA_CHANNEL_MAP_DEFAULT);
  pa_stream* s = pa_stream_new(conn_->context(), "capture", &spec, &map);
  if (!s) return conn_->last_error();
  pa_stream_set_state_callback(s, &PulseClient::state_cb, this);
  pa_stream_set_read_callback(s, &PulseClient::read_cb, this);
  pa_stream_set_overflow_callback(s, &PulseClient::overflow_cb, this);
  pa_buffer_attr attr{};
  // Lets the server choose the largest buffer length. fragsize asks for one period per delivery:
  // 480 frames of two float channels are 3840 bytes.
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.fragsize = period_frames_ * channels_ * sizeof(float);
  // Starting corked holds the samples back until start(). PA_STREAM_ADJUST_LATENCY lets the server
  // tune the source's latency to suit the fragment size.
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
  // A client opened for a named source must not be moved to another one by the server. Without a
  // name the stream may be moved.
  if (source_) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(s, source_ ? source_->c_str() : nullptr, &attr, flags) < 0) {
    const HRESULT code = conn_->last_error();
    // The stream is still local here and the destructor knows nothing of it, so each failure path
    // detaches the callbacks and drops the reference itself.
    pa_stream_set_state_callback(s, nullptr, nullptr);
    pa_stream_set_read_callback(s, nullptr, nullptr);
    pa_stream_set_overflow_callback(s, nullptr, nullptr);
    pa_stream_unref(s);
    return code;
  }
  // The wait releases the mainloop lock so that the mainloop thread can finish the connection;
  // state_cb then signals.
  for (;;) {
    const pa_stream_state_t st = pa_stream_get_state(s);
    if (st == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(st)) {
      HRESULT code = conn_->last_error();
      if (code == E_FAIL) code = AUDCLNT_E_DEVICE_INVALIDATED;
      pa_stream_set_state_callback(s, nullptr, nullptr);
      pa_stream_set_read_callback(s, nullptr, nullptr);
      pa_stream_set_overflow_callback(s, nullptr, nullptr);
      pa_stream_disconnect(s);
      pa_stream_unref(s);
      return code;
    }
    pa_threaded_mainloop_wait(conn_->loop());
  }
  stream_ = s;
  return S_OK;
}

// Forwards to the client and shares ownership of it, so the stream and the buffers it hands out
// outlive the caller's own reference to the client.
class PulseCapture final : public CaptureClient {
 public:
  explicit PulseCapture(std::shared_ptr<PulseClient> c) : c_(std::move(c)) {}
  HRESULT get_next_packet_size(std::uint32_t* frames) override { return c_->next_packet_size(frames); }
  HRESULT get_buffer(const std::uint8_t** data, std::uint32_t* frames, std::uint32_t* flags,
                     std::uint64_t* device_position, std::uint64_t* qpc_position) override {
    return c_->get_buffer(data, frames, flags, device_position, qpc_position);
  }
  HRESULT release_buffer(std::uint32_t frames) override { return c_->release_buffer(frames); }

 private:
  std::shared_ptr<PulseClient> c_;
};

class PulseClock final : public AudioClock {
 public:
  explicit PulseClock(std::shared_ptr<PulseClient> c) : c_(std::move(c)) {}
  HRESULT get_position(std::uint64_t* position, std::uint64_t* qpc_position) override {
    return c_->clock_position(position, qpc_position);
  }

 private:
  std::shared_ptr<PulseClient> c_;
};

HRESULT PulseClient::get_capture_client(std::shared_ptr<CaptureClient>* out) {
  // Refused before initialize(), because the slots these calls read do not exist until then.
  if (!stream_) return AUDCLNT_E_NOT_INITIALIZED;
  *out = std::make_shared<PulseCapture>(shared_from_this());
  return S_OK;
}

HRESULT PulseClient::get_audio_clock(std::shared_ptr<AudioClock>* out) {
  if (!stream_) return AUDCLNT_E_NOT_INITIALIZED;
  *out = std::make_shared<PulseClock>(shared_from_this());
  return S_OK;
}

// ---- properties, volume, devices ----

class PulseProperties final : public PropertyStore {
 public:
  // Holds a snapshot taken when the store was opened; later changes on the server do not show.
  explicit PulseProperties(SourceEntry e) : e_(std::move(e)) {}
  HRESULT get_value(const PropertyKey& key, PropVariant* value) override {
    *value = PropVariant{};
    if (key == PKEY_Device_FriendlyName) *value = PropVariant::string(to_utf16(e_.description));
    if (key == PKEY_Device_DeviceDesc && e_.product_name)
      *value = PropVariant::string(to_utf16(*e_.product_name));
    return S_OK;
  }

 private:
  SourceEntry e_;
};

// Keeps no mute state of its own: each call looks the device up by name on the server, so changes
// made by other programs are seen.
class PulseVolume final : public EndpointVolume {
 public:
  PulseVolume(std::shared_ptr<Connection> conn, DataFlow flow, std::string name)
      : conn_(std::move(conn)), flow_(flow), name_(std::move(name)) {}
  HRESULT get_mute(bool* muted) override {
    MainloopLock lock(conn_->loop());
    if (HRESULT code = conn_->ensure(); failed(code)) return code;
    SourceEntry e;
    if (HRESULT code = conn_->entity(flow_, name_, &e); failed(code)) return code;
    *muted = e.muted;
    return S_OK;
  }
  HRESULT set_mute(bool muted) override {
    MainloopLock lock(conn_->loop());
    if (HRESULT code = conn_->ensure(); failed(code)) return code;
    SuccessResult r{conn_->loop()};
    pa_operation* op =
        flow_ == DataFlow::eRender
            ? pa_context_set_sink_mute_by_name(conn_->context(), name_.c_str(), muted, &success_cb, &r)
            : pa_context_set_source_mute_by_name(conn_->context(), name_.c_str(), muted, &success_cb,
                                                 &r);
    // Two separate failures: here the request was not sent or was cancelled, below the server
    // answered but refused.
    if (!conn_->wait(op)) return conn_->last_error();
    if (!r.ok) {
      const HRESULT code = conn_->last_error();
      return code == E_FAIL ? AUDCLNT_E_DEVICE_INVALIDATED : code;
    }
    return S_OK;
  }

 private:
  std::shared_ptr<Connection> conn_;
  DataFlow flow_;
  std::string name_;
};

class PulseDevice final : public Device {
 public:
  PulseDevice(std::shared_ptr<Connection> conn, DataFlow flow, std::string name)
      : conn_(std::move(conn)), flow_(flow), name_(std::move(name)) {}
  // The id is the server's name for the device in UTF-16. PulseEnumerator::get_device converts it
  // back, and notifications carry ids made in the same way.
  HRESULT get_id(std::u16string* id) override {
    *id = to_utf16(name_);
    return S_OK;
  }
  HRESULT open_property_store(std::shared_ptr<PropertyStore>* out) override {
    MainloopLock lock(conn_->loop());
    SourceEntry e;
    if (HRESULT code = conn_->ensure(); failed(code)) return code;
    if (HRESULT code = conn_->entity(flow_, name_, &e); failed(code)) return code;
    *out = std::make_shared<PulseProperties>(std::move(e));
    return S_OK;
  }
  HRESULT get_data_flow(DataFlow* flow) override {
    *flow = flow_;
    return S_OK;
  }
  HRESULT activate_audio_client(std::shared_ptr<AudioClient>* out) override {
    *out = std::make_shared<PulseClient>(conn_, flow_, name_);
    return S_OK;
  }
  HRESULT activate_endpoint_volume(std::shared_ptr<EndpointVolume>* out) override {
    *out = std::make_shared<PulseVolume>(conn_, flow_, name_);
    return S_OK;
  }

 private:
  std::shared_ptr<Connection> conn_;
  DataFlow flow_;
  std::string name_;
};

// A fixed list made at enumeration time. Devices that come or go later do not change the count or
// the indices.
class PulseCollection final : public DeviceCollection {
 public:
  explicit PulseCollection(std::vector<std::shared_ptr<Device>> d) : devices_(std::move(d)) {}
  HRESULT get_count(std::uint32_t* count) override {
    *count = static_cast<std::uint32_t>(devices_.size());
    return S_OK;
  }
  HRESULT item(std::uint32_t index, std::shared_ptr<Device>* out) override {
    if (index >= devices_.size()) return E_INVALIDARG;
    *out = devices_[index];
    return S_OK;
  }

 private:
  std::vector<std::shared_ptr<Device>> devices_;
};

class PulseEnumerator final : public DeviceEnumerator {
 public:
  explicit PulseEnumerator(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}

  HRESULT enum_audio_endpoints(DataFlow flow, std::uint32_t state_mask,
                               std::shared_ptr<DeviceCollection>* out) override {
    std::vector<std::shared_ptr<Device>> devices;
    // Only active devices can be listed, so a mask without that bit gives an empty collection and
    // S_OK without contacting the server.
    if (state_mask & DEVICE_STATE_ACTIVE) {
      MainloopLock lock(conn_->loop());
      if (HRESULT code = conn_->ensure(); failed(code)) return code;
      // eAll passes both this test and the one for render, so capture devices come first in the
      // list. Monitor sources are left out.
      if (flow == DataFlow::eCapture || flow == DataFlow::eAll) {
        std::vector<SourceEntry> list;
        if (HRESULT code = conn_->sources(&list); failed(code)) return code;
        for (auto& e : list)
          if (!e.monitor)
            devices.push_back(std::make_shared<PulseDevice>(conn_, DataFlow::eCapture, e.name));
      }
      if (flow == DataFlow::eRender || flow == DataFlow::eAll) {
        std::vector<SourceEntry> list;
        if (HRESULT code = conn_->sinks(&list); failed(code)) return code;
        for (auto& e : list)
          devices.push_back(std::make_shared<PulseDevice>(conn_, DataFlow::eRender, e.name));
      }
    }
    *out = std::make_shared<PulseCollection>(std::move(devices));
    return S_OK;
  }

  HRESULT get_default_audio_endpoint(DataFlow flow, Role,
                                     std::shared_ptr<Device>* out) override {
    // A default exists per direction, so eAll has no single answer. The role is ignored because
    // the server does not tell roles apart.
    if (flow == DataFlow::eAll) return E_INVALIDARG;
    MainloopLock lock(conn_->loop());
    if (HRESULT code = conn_->ensure(); failed(code)) return code;
    std::string name;
    if (HRESULT code = conn_->default_name(flow, &name); failed(code)) return code;
    *out = std::make_shared<PulseDevice>(conn_, flow, name);
    return S_OK;
  }

  HRESULT get_device(std::u16string_view id, std::shared_ptr<Device>* out) override {
    const std::string name = to_utf8(id);
    MainloopLock lock(conn_->loop());
    if (HRESULT code = conn_->ensure(); failed(code)) return code;
    SourceEntry e;
    // The id does not say which direction it belongs to, so sources are tried first and sinks
    // second. A monitor source is skipped here, just as it is when listing.
    if (succeeded(conn_->entity(DataFlow::eCapture, name, &e)) && !e.monitor) {
      *out = std::make_shared<PulseDevice>(conn_, DataFlow::eCapture, name);
      return S_OK;
    }
    if (succeeded(conn_->entity(DataFlow::eRender, name, &e))) {
      *out = std::make_shared<PulseDevice>(conn_, DataFlow::eRender, name);
      return S_OK;
    }
    return HRESULT_ERROR_NOT_FOUND;
  }

  HRESULT register_endpoint_notification_callback(
      std::shared_ptr<NotificationClient> client) override {
    // post() calls through the stored pointers without checking them, so a null one must not get
    // into the list.
    if (!client) return E_POINTER;
    {
      // Connect now so that events from here on are seen.
      MainloopLock lock(conn_->loop());
      if (HRESULT code = conn_->ensure(); failed(code)) return code;
    }
    // Called after the scope above has released the mainloop lock, as add_client() requires.
    conn_->add_client(std::move(client));
    return S_OK;
  }
  HRESULT unregister_endpoint_notification_callback(
      const std::shared_ptr<NotificationClient>& client) override {
    return conn_->remove_client(client) ? S_OK : HRESULT_ERROR_NOT_FOUND;
  }

 private:
  std::shared_ptr<Connection> conn_;
};

// Carries the outcome of an activation to the completion handler. The interface is null when the
// result is a failure; get_activate_result() itself returns S_OK either way.
class PulseOperation final : public ActivateAudioInterfaceAsyncOperation {
 public:
  PulseOperation(HRESULT result, std::shared_ptr<Unknown> iface)
      : result_(result), iface_(std::move(iface)) {}
  HRESULT get_activate_result(HRESULT* activate_result, std::shared_ptr<Unknown>* activated) override {
    *activate_result = result_;
    *activated = iface_;
    return S_OK;
  }

 private:
  HRESULT result_;
  std::shared_ptr<Unknown> iface_;
};

class PulseSystem final : public AudioSystem {
 public:
  explicit PulseSystem(std::optional<std::string> server)
      : conn_(std::make_shared<Connection>(std::move(server))) {}

  HRESULT create_enumerator(std::shared_ptr<DeviceEnumerator>* out) override {
    *out = std::make_shared<PulseEnumerator>(conn_);
    return S_OK;
  }

  HRESULT activate_audio_interface_async(
      std::u16string_view path, std::shared_ptr<ActivateCompletionHandler> handler,
      std::shared_ptr<ActivateAudioInterfaceAsyncOperation>* operation) override {
    if (!handler) return E_POINTER;
    DataFlow flow;
    if (path == guid_to_string(DEVINTERFACE_AUDIO_CAPTURE)) {
      flow = DataFlow::eCapture;
    } else if (path == guid_to_string(DEVINTERFACE_AUDIO_RENDER)) {
      flow = DataFlow::eRender;
    } else {
      return E_INVALIDARG;
    }
    auto conn = conn_;
    // Connecting can block, so it is done on a thread of its own. The captured pointers keep the
    // connection and the handler alive even if the PulseSystem is destroyed meanwhile.
    auto t = platform::thread::spawn("audio-activate", [conn, flow, handler] {
      HRESULT result = S_OK;
      {
        MainloopLock lock(conn->loop());
        result = conn->ensure();
        std::string name;
        // Checks that there is a default device at all. The name is not passed on: the client is
        // made without one and looks up the default when it is used.
        if (succeeded(result)) result = conn->default_name(flow, &name);
      }
      std::shared_ptr<Unknown> client;
      if (succeeded(result)) client = std::make_shared<PulseClient>(conn, flow, std::nullopt);
      // Called after the mainloop lock has been released, so a slow handler does not hold up the
      // mainloop thread. It runs for failures too, with the code in result and a null client.
      handler->activate_completed(std::make_shared<PulseOperation>(result, client));
    });
    // Without a thread the handler is not called, so the return value is the caller's only notice.
    if (!t) return E_OUTOFMEMORY;
    t->detach();
    // The operation object exists once the thread has finished its work and is delivered through
    // the handler, so the caller gets null here.
    if (operation) *operation = nullptr;
    return S_OK;
  }

 private:
  std::shared_ptr<Connection> conn_;
};

}  // namespace

std::shared_ptr<AudioSystem> make_pulse_system(std::optional<std::string> server) {
  return std::make_shared<PulseSystem>(std::move(server));
}

}  // namespace platform::audio::pulse

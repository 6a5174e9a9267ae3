// The CLIPBOARD selection. One owner thread with a connection of its own
// and an unmapped window does all X work: it serves our text (TARGETS,
// UTF8_STRING, STRING, TEXT, text/plain;charset=utf-8; INCR for texts above
// the largest request) until another client takes the selection, counts
// foreign owner changes (XFixes), and reads foreign owners for snapshots.
// Callers hand it tasks and wait for them. Writes to a requestor's window
// are checked XCB requests: the requestor may be gone.
#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/clipboard/clipboard.hpp"
#include "platform/clipboard/x11/selection_data.hpp"
#include "platform/unicode/utf16.hpp"

namespace platform::clipboard {
namespace {

using Steady = std::chrono::steady_clock;

// Stands in for the system-wide clipboard lock of Windows.
std::mutex g_clipboard_lock;

constexpr std::size_t kReadCap = 16u << 20;  // a foreign text larger than this is not read
// Limits the wait for a text conversion and then, afresh, for each INCR chunk, so a long transfer
// may take longer in total.
constexpr auto kChunkWait = std::chrono::seconds(2);
constexpr auto kTransferStall = std::chrono::seconds(5);

// Runs when Xlib loses the connection. It only sets the flag; the owner thread sees it and winds
// down, and the process goes on.
void on_lost_display(Display*, void* lost) { static_cast<std::atomic<bool>*>(lost)->store(true); }

// Holds its own copy of the bytes, so a text set meanwhile does not change what this requestor
// receives. The requestor and property together find the transfer again when a chunk has been
// read.
struct Transfer {  // an INCR answer in progress
  xcb_window_t requestor;
  xcb_atom_t property, type;
  std::string bytes;
  std::size_t offset = 0;
  Steady::time_point last;
};

// Public calls pass a lambda to run(), which queues it and blocks until the owner thread has run
// it. The X state therefore needs no lock: start() fills it before the thread exists, and
// afterwards tasks and event handlers use it on that one thread.
class X11Clipboard final : public ClipboardApi {
 public:
  explicit X11Clipboard(clock::Duration targets_wait) : targets_wait_(targets_wait) {}
  ~X11Clipboard() override {
    {
      std::lock_guard lock(tasks_mutex_);
      stop_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    if (wake_[0] >= 0) close_fds();
  }

  bool open() override {
    // The mutex must be unlocked by the thread that locked it, so open and close belong on the
    // same thread, and open must not be repeated before close. It covers this process; foreign
    // clients can still take the selection meanwhile.
    g_clipboard_lock.lock();
    formats_.reset();
    return true;
  }
  void close() override {
    formats_.reset();
    g_clipboard_lock.unlock();
  }

  bool empty() override {
    return run([&] {
      // With no owner there is nothing to clear, so the sequence number stays as it is.
      if (XGetSelectionOwner(dpy_, clipboard_) == None) {
        owning_ = false;
        return true;
      }
      const Time t = server_time();
      XSetSelectionOwner(dpy_, clipboard_, None, t);
      owning_ = false;
      // XFixes reports this change as owner None. The counter makes dispatch() swallow that one
      // notice, because the sequence number is raised right here and would otherwise move twice.
      ++own_none_pending_;
      sequence_.fetch_add(1);
      XSync(dpy_, False);
      return !lost_.load();
    }).value_or(false);
  }

  SetResult set_unicode_text(std::u16string_view units) override {
    // Keeps what comes before the first zero unit; without one, find gives npos and the whole text
    // stays. Reading adds the terminator again.
    std::u16string text(units.substr(0, units.find(u'\0')));
    const auto ok = run([&] {
      const Time t = server_time();
      XSetSelectionOwner(dpy_, clipboard_, window_, t);
      // The server drops an ownership request without an error when its time is older than the
      // last change, so the owner is asked back before our state changes.
      if (XGetSelectionOwner(dpy_, clipboard_) != window_) {
        error_ = "clipboard ownership was not granted";
        return false;
      }
      own_time_ = t;
      owning_ = true;
      own_units_ = text;
      own_utf8_ = unicode::utf16_to_utf8(text);
      answered_ = 0;
      sequence_.fetch_add(1);
      return true;
    });
    return ok.value_or(false) ? SetResult::ok : SetResult::set_failed;
  }

  bool is_unicode_text_available() override {
    const auto& f = snapshot_formats();
    return std::find(f.begin(), f.end(), CF_UNICODETEXT) != f.end();
  }
  int count_formats() override { return static_cast<int>(snapshot_formats().size()); }
  unsigned enum_formats(unsigned format) override {
    const auto& f = snapshot_formats();
    if (format == 0) return f.empty() ? 0 : f.front();
    auto it = std::find(f.begin(), f.end(), format);
    return it == f.end() || it + 1 == f.end() ? 0 : *(it + 1);
  }

  std::expected<std::u16string, ReadFailure> get_unicode_text() override {
    (void)snapshot_formats();  // which targets the owner offers
    auto got = run([&]() -> std::optional<std::u16string> {
      if (owning_) return own_units_ + u'\0';
      // UTF8_STRING comes first because it can carry every Unicode character. STRING, limited to
      // Latin-1, is the fallback when the first is not offered, is refused or times out.
      const Atom order[] = {utf8_, XA_STRING};
      for (Atom target : order) {
        if (std::find(offered_.begin(), offered_.end(), target) == offered_.end()) continue;
        auto data = convert(target, Steady::now() + kChunkWait);
        if (!data) continue;
        // The type the owner answered with decides the decoding, not the target that was asked
        // for.
        return selection::text_units(data->first == XA_STRING, data->second);
      }
      return std::nullopt;
    });
    if (!got || !*got) return std::unexpected(ReadFailure::lock_failed);
    return **got;
  }

  std::uint32_t sequence_number() override {
    // Let every notification the server has sent so far count first.
    run([&] {
      XSync(dpy_, False);
      drain();
      return true;
    });
    return sequence_.load();
  }

  std::string last_error_text() override {
    std::lock_guard lock(error_mutex_);
    return error_.empty() ? std::string("unknown error") : error_;
  }

  std::optional<std::uint64_t> text_requests_answered() override {
    return run([&] {
      drain();
      return answered_;
    }).value_or(0);
  }

  bool answering() override {
    return run([&] {
      drain();
      return !transfers_.empty();
    }).value_or(false);
  }

 private:
  // ---- running on the owner thread ----------------------------------
  template <class F>
  auto run(F&& fn) -> std::optional<decltype(fn())> {
    using R = decltype(fn());
    // run() must not be called on the owner thread: get() below would wait for a task which that
    // same thread has to run. None means that there was no connection or that it was lost.
    if (!start()) return std::nullopt;
    auto promise = std::make_shared<std::promise<std::optional<R>>>();
    auto future = promise->get_future();
    {
      std::lock_guard lock(tasks_mutex_);
      // Checked under the same lock as the push, and loop() ends under it too, so a task is either
      // refused here or picked up there.
      if (stop_ || dead_) return std::nullopt;
      // fn is captured by reference, which holds because the caller stays in get() until the
      // promise is set. The promise is shared because std::function needs a copyable callable.
      tasks_.push_back([this, promise, &fn] {
        if (lost_.load()) return promise->set_value(std::nullopt);
        std::optional<R> r = fn();
        if (lost_.load()) {
          set_error("the X display connection was lost");
          r.reset();
        }
        promise->set_value(std::move(r));
      });
    }
    wake();
    return future.get();
  }

  bool start() {
    std::lock_guard lock(start_mutex_);
    bool dead = false;
    {
      std::lock_guard tl(tasks_mutex_);
      dead = dead_;
    }
    if (thread_.joinable() && !dead) return true;
    if (thread_.joinable()) {
      // The display was lost: a new owner thread with a new connection.
      thread_.join();
      close_fds();
      std::lock_guard tl(tasks_mutex_);
      dead_ = false;
      tasks_.clear();
    }
    Display* dpy = XOpenDisplay(nullptr);
    if (dpy == nullptr) {
      set_error("cannot open the X display");
      return false;
    }
    // Both ends are non-blocking: a wake into a full pipe returns at once, and the read loop in
    // loop() stops when the pipe is empty.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      XCloseDisplay(dpy);
      set_error("cannot create the wake pipe");
      return false;
    }
    lost_ = false;
    XSetIOErrorExitHandler(dpy, on_lost_display, &lost_);
    dpy_ = dpy;
    c_ = XGetXCBConnection(dpy_);
    init_atoms();
    XSetWindowAttributes attrs{};
    // server_time() and the INCR reader wait for property changes on this window, which the server
    // sends only with this mask.
    attrs.event_mask = PropertyChangeMask;
    window_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                            CopyFromParent, CWEventMask, &attrs);
    int fixes_error = 0;
    has_fixes_ = XFixesQueryExtension(dpy_, &fixes_event_, &fixes_error);
    if (has_fixes_) XFixesSelectSelectionInput(dpy_, window_, clipboard_, XFixesSetSelectionOwnerNotifyMask);
    XSync(dpy_, False);
    // Both sizes count units of four bytes, hence the times 4 below. For 65535 units the chunk is
    // 262140 - 1024 = 261116 bytes; for 4194303 units the clamp brings it down to 262144. The
    // extended size is 0 when the server has no big requests.
    const long largest = XExtendedMaxRequestSize(dpy_) > 0 ? XExtendedMaxRequestSize(dpy_) : XMaxRequestSize(dpy_);
    chunk_ = std::clamp<std::size_t>(static_cast<std::size_t>(largest) * 4 - 1024, 4096, 256 * 1024);
    owning_ = false;
    thread_ = std::thread([this] { loop(); });
    return true;
  }

  // The calls name the global close because the member close() would release the clipboard lock.
  // The -1 makes wake() and the destructor skip the pipe.
  void close_fds() {
    ::close(wake_[0]);
    ::close(wake_[1]);
    wake_[0] = wake_[1] = -1;
  }

  // The byte only ends the poll in loop(). A write that fails on a full pipe does no harm, as the
  // unread bytes already make poll return.
  void wake() {
    if (wake_[1] >= 0) {
      const char b = 1;
      (void)!write(wake_[1], &b, 1);
    }
  }

  void set_error(std::string text) {
    std::lock_guard lock(error_mutex_);
    error_ = std::move(text);
  }

  void init_atoms() {
    auto atom = [&](const char* n) { return XInternAtom(dpy_, n, False); };
    clipboard_ = atom("CLIPBOARD");
    targets_ = atom("TARGETS");
    timestamp_ = atom("TIMESTAMP");
    multiple_ = atom("MULTIPLE");
    save_targets_ = atom("SAVE_TARGETS");
    utf8_ = atom("UTF8_STRING");
    text_ = atom("TEXT");
    compound_ = atom("COMPOUND_TEXT");
    plain_ = atom("text/plain");
    plain_utf8_ = atom("text/plain;charset=utf-8");
    incr_ = atom("INCR");
    property_ = atom("VOCARIN_CLIPBOARD");
    stamp_ = atom("VOCARIN_STAMP");
  }

  void loop() {
    const int xfd = ConnectionNumber(dpy_);
    while (true) {
      std::deque<std::function<void()>> tasks;
      {
        std::lock_guard lock(tasks_mutex_);
        if (stop_) break;
        // Taken out in one swap, so the tasks run without the lock and callers can queue more
        // meanwhile.
        tasks.swap(tasks_);
      }
      for (auto& t : tasks) t();
      if (lost_.load()) break;
      drain();
      if (lost_.load()) break;
      expire_transfers();
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // With an INCR transfer running the wait is 100 ms, so that a stalled one is noticed soon;
      // otherwise it is a second.
      if (poll(fds, 2, transfers_.empty() ? 1000 : 100) > 0 && (fds[1].revents & POLLIN)) {
        char buf[64];
        while (read(wake_[0], buf, sizeof buf) > 0) {
        }
      }
    }
    // Marking the loop dead and taking the leftovers in one locked step leaves no gap for a task
    // nobody would run. After a plain stop the display is still open, so leftovers run normally
    // before it is closed.
    std::deque<std::function<void()>> left;
    {
      std::lock_guard lock(tasks_mutex_);
      dead_ = true;
      left.swap(tasks_);
    }
    for (auto& t : left) t();  // they see the lost display and give up
    if (!lost_.load()) {
      XDestroyWindow(dpy_, window_);
      XCloseDisplay(dpy_);
    }
    dpy_ = nullptr;
  }

  // Handles every event already received.
  void drain() {
    // XPending also reads what has arrived on the socket. The flag is looked at before each call
    // because the display must not be used after a loss.
    while (!lost_.load() && XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      dispatch(ev);
    }
  }

  // Waits for an event that `pred` accepts, handling every other one, until
  // the deadline.
  std::optional<XEvent> wait_event(const std::function<bool(const XEvent&)>& pred, Steady::time_point deadline) {
    const int xfd = ConnectionNumber(dpy_);
    while (!lost_.load()) {
      // Xlib's own queue is emptied before polling, since an event already read from the socket
      // would not wake poll.
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        // An accepted event goes to the caller undispatched. The others are handled here, so
        // requests are still answered during a wait.
        if (pred(ev)) return ev;
        dispatch(ev);
        if (lost_.load()) return std::nullopt;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd fd{xfd, POLLIN, 0};
      poll(&fd, 1, static_cast<int>(std::min<long long>(left, 100)));
    }
    return std::nullopt;
  }

  void dispatch(XEvent& ev) {
    // The server assigns the XFixes event number at run time, so it cannot be a case label below.
    if (has_fixes_ && ev.type == fixes_event_ + XFixesSelectionNotify) {
      const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
      if (n.selection != clipboard_ || n.owner == window_) return;
      if (n.owner == None && own_none_pending_ > 0) {
        --own_none_pending_;
        return;
      }
      sequence_.fetch_add(1);
      return;
    }
    switch (ev.type) {
      case SelectionRequest:
        answer(ev.xselectionrequest);
        break;
      case SelectionClear:
        if (ev.xselectionclear.selection == clipboard_ && ev.xselectionclear.window == window_) owning_ = false;
        break;
      case PropertyNotify:
        // A requestor deletes the property once it has read it, which is the signal for the next
        // chunk. Deletions that match no transfer are ignored there.
        if (ev.xproperty.state == PropertyDelete) continue_transfer(ev.xproperty.window, ev.xproperty.atom);
        break;
      default:
        break;
    }
  }

  Time server_time() {
    // Appending zero bytes leaves the property's content alone but still makes the server send a
    // PropertyNotify, which carries the server's time. If none comes within two seconds,
    // CurrentTime is used.
    XChangeProperty(dpy_, window_, stamp_, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XFlush(dpy_);
    auto ev = wait_event(
        [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == stamp_;
        },
        Steady::now() + std::chrono::seconds(2));
    return ev ? ev->xproperty.time : CurrentTime;
  }

  bool checked(xcb_void_cookie_t cookie) {
    // Waits for the server's verdict; null means success. An error fetched this way does not reach
    // Xlib's error handler, whose default ends the process, so a vanished requestor just gives
    // false.
    xcb_generic_error_t* e = xcb_request_check(c_, cookie);
    std::free(e);
    return e == nullptr;
  }

  bool put_property(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, std::uint8_t format, const void* data,
                    std::size_t units) {
    return checked(xcb_change_property_checked(c_, XCB_PROP_MODE_REPLACE, w, prop, type, format,
                                               static_cast<std::uint32_t>(units), data));
  }

  // ---- serving our text ------------------------------------------------
  std::vector<Atom> served_targets() const {
    return {targets_, timestamp_, utf8_, XA_STRING, text_, plain_utf8_};
  }

  void answer(const XSelectionRequestEvent& r) {
    xcb_selection_notify_event_t reply{};
    reply.response_type = XCB_SELECTION_NOTIFY;
    reply.time = static_cast<xcb_timestamp_t>(r.time);
    reply.requestor = static_cast<xcb_window_t>(r.requestor);
    reply.selection = static_cast<xcb_atom_t>(r.selection);
    reply.target = static_cast<xcb_atom_t>(r.target);
    // None means refusal and is replaced only once the property has been written. The notice goes
    // out either way, because the requestor waits for it.
    reply.property = XCB_NONE;
    const Atom prop = r.property != None ? r.property : r.target;  // obsolete clients give none
    const auto w = static_cast<xcb_window_t>(r.requestor);
    if (owning_ && r.selection == clipboard_ && r.owner == window_) {
      bool ok = false;
      if (r.target == targets_) {
        // XCB takes 32-bit items as four bytes each, while Atom is an unsigned long and may have
        // eight, so the list is narrowed first.
        std::vector<std::uint32_t> list;
        for (Atom a : served_targets()) list.push_back(static_cast<std::uint32_t>(a));
        ok = put_property(w, prop, XCB_ATOM_ATOM, 32, list.data(), list.size());
      } else if (r.target == timestamp_) {
        const auto t = static_cast<std::uint32_t>(own_time_);
        ok = put_property(w, prop, XCB_ATOM_INTEGER, 32, &t, 1);
      } else if (r.target == utf8_ || r.target == text_ || r.target == plain_utf8_ || r.target == XA_STRING) {
        const bool latin1 = r.target == XA_STRING;
        // TEXT leaves the encoding to the owner, so the reply names the type really sent,
        // UTF8_STRING.
        const Atom type = latin1 ? XA_STRING : (r.target == text_ ? utf8_ : r.target);
        ok = send_text(w, prop, type, latin1 ? unicode::utf8_to_latin1(own_utf8_) : own_utf8_);
        // For an INCR answer this counts when the transfer begins; answering() stays true until
        // its chunks are through.
        if (ok) ++answered_;
      }
      if (ok) reply.property = static_cast<xcb_atom_t>(prop);
    }
    checked(xcb_send_event_checked(c_, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&reply)));
  }

  bool send_text(xcb_window_t w, Atom prop, Atom type, std::string bytes) {
    if (bytes.size() <= chunk_) return put_property(w, prop, type, 8, bytes.data(), bytes.size());
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // Property changes on the requestor's window must be selected before INCR is announced, or the
    // deletion that asks for the first chunk could be missed.
    if (!checked(xcb_change_window_attributes_checked(c_, w, XCB_CW_EVENT_MASK, &mask))) return false;
    const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), 0xFFFFFFFFu));
    if (!put_property(w, prop, static_cast<xcb_atom_t>(incr_), 32, &size, 1)) return false;
    transfers_.push_back({w, static_cast<xcb_atom_t>(prop), static_cast<xcb_atom_t>(type), std::move(bytes), 0,
                          Steady::now()});
    return true;
  }

  void continue_transfer(Window w, Atom prop) {
    auto it = std::find_if(transfers_.begin(), transfers_.end(),
                           [&](const Transfer& t) { return t.requestor == w && t.property == prop; });
    if (it == transfers_.end()) return;
    // With chunk_ at 262144 and 600000 bytes of text, four deletions in turn send 262144, 262144,
    // 75712 and 0 bytes.
    const std::size_t n = std::min(chunk_, it->bytes.size() - it->offset);
    const bool ok = put_property(it->requestor, it->property, it->type, 8, it->bytes.data() + it->offset, n);
    it->offset += n;
    it->last = Steady::now();
    // The zero-length chunk ends the transfer.
    if (!ok || n == 0) finish_transfer(it);
  }

  // Also ends failed and stalled transfers. Erasing invalidates the caller's iterator, which is
  // why expire_transfers() starts over from the beginning.
  void finish_transfer(std::vector<Transfer>::iterator it) {
    const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
    checked(xcb_change_window_attributes_checked(c_, it->requestor, XCB_CW_EVENT_MASK, &none));
    transfers_.erase(it);
  }

  void expire_transfers() {
    const auto now = Steady::now();
    for (auto it = transfers_.begin(); it != transfers_.end();) {
      if (now - it->last > kTransferStall) {
        finish_transfer(it);
        it = transfers_.begin();
      } else {
        ++it;
      }
    }
  }

  // ---- reading a foreign owner -------------------------------------------
  // The conversion's type and bytes, INCR followed; none on refusal, time
  // out, or a text above the cap.
  std::optional<std::pair<Atom, std::string>> convert(Atom target, Steady::time_point deadline) {
    // Removes what an earlier, timed-out conversion may have left, so that it is not taken for
    // this answer.
    XDeleteProperty(dpy_, window_, property_);
    XConvertSelection(dpy_, clipboard_, target, property_, window_, CurrentTime);
    XFlush(dpy_);
    auto ev = wait_event(
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == window_ &&
                 e.xselection.selection == clipboard_ && e.xselection.target == target;
        },
        deadline);
    if (!ev || ev->xselection.property == None) return std::nullopt;
    // Taking the property also deletes it, and after an INCR reply that deletion tells the owner
    // to send the first chunk.
    auto first = take_property();
    if (!first) return std::nullopt;
    if (first->first != incr_) return first;
    selection::IncrAssembler incr(kReadCap);
    while (true) {
      // The wait looks for new values only, because our own deletions raise PropertyNotify as
      // well.
      auto next = wait_event(
          [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == property_ &&
                   e.xproperty.state == PropertyNewValue;
          },
          Steady::now() + kChunkWait);
      if (!next) return std::nullopt;
      auto chunk = take_property();
      if (!chunk) return std::nullopt;
      switch (incr.add(chunk->first, chunk->second)) {
        case selection::IncrAssembler::Step::more:
          break;
        case selection::IncrAssembler::Step::done:
          return std::make_pair(static_cast<Atom>(incr.type()), incr.bytes());
        case selection::IncrAssembler::Step::too_large:
          return std::nullopt;
      }
    }
  }

  // Reads and deletes our property.
  std::optional<std::pair<Atom, std::string>> take_property() {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length counts units of four bytes: 16777216 / 4 + 1 = 4194305. A property longer than
    // 16777220 bytes leaves after above 0 and is refused below.
    if (XGetWindowProperty(dpy_, window_, property_, 0, static_cast<long>(kReadCap / 4 + 1), True, AnyPropertyType,
                           &type, &format, &count, &after, &data) != Success)
      return std::nullopt;
    std::string bytes;
    if (data != nullptr) {
      // Xlib hands 32-bit items over as longs.
      const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
      bytes.assign(reinterpret_cast<char*>(data), count * unit);
      XFree(data);
    }
    if (type == None || after > 0) return std::nullopt;
    return std::make_pair(type, bytes);
  }

  bool is_text_target(Atom a) const {
    if (a == utf8_ || a == XA_STRING || a == text_ || a == compound_ || a == plain_) return true;
    char* name = XGetAtomName(dpy_, a);
    if (name == nullptr) return false;
    // 19 is the length of the prefix, so the charset named after it does not matter.
    const bool charset = std::strncmp(name, "text/plain;charset=", 19) == 0;
    XFree(name);
    return charset;
  }
  bool is_meta_target(Atom a) const {
    return a == targets_ || a == timestamp_ || a == multiple_ || a == save_targets_;
  }

  // The formats of the snapshot, read once per opening.
  const std::vector<unsigned>& snapshot_formats() {
    if (formats_) return *formats_;
    auto got = run([&] {
      // Cleared before the early returns, so get_unicode_text() does not ask for targets of an
      // earlier owner.
      offered_.clear();
      if (owning_) return std::vector<unsigned>{CF_UNICODETEXT};
      if (XGetSelectionOwner(dpy_, clipboard_) == None) return std::vector<unsigned>{};
      auto list = convert(targets_, Steady::now() + targets_wait_);
      // What cannot be read cannot be given back.
      if (!list || list->first != XA_ATOM) return std::vector<unsigned>{selection::kForeignFormat};
      auto offer = selection::read_targets(list->second, [&](unsigned long a) {
        const auto atom = static_cast<Atom>(a);
        if (is_meta_target(atom)) return selection::TargetKind::meta;
        return is_text_target(atom) ? selection::TargetKind::text : selection::TargetKind::other;
      });
      offered_.assign(offer.offered.begin(), offer.offered.end());
      return offer.formats;
    });
    // A failed connection reads as a clipboard without formats, and that answer stands until the
    // next open or close.
    formats_ = got.value_or(std::vector<unsigned>{});
    return *formats_;
  }

  const clock::Duration targets_wait_;
  std::mutex start_mutex_;
  std::thread thread_;
  int wake_[2] = {-1, -1};
  std::mutex tasks_mutex_;
  std::deque<std::function<void()>> tasks_;
  // The destructor sets stop_ for good; dead_ marks an ended loop and is cleared when start()
  // replaces the thread. tasks_mutex_ guards both.
  bool stop_ = false, dead_ = false;
  std::atomic<bool> lost_{false};
  std::atomic<std::uint32_t> sequence_{1};
  std::mutex error_mutex_;
  std::string error_;
  // Of the caller holding the clipboard open.
  std::optional<std::vector<unsigned>> formats_;

  // Owner thread only.
  Display* dpy_ = nullptr;
  xcb_connection_t* c_ = nullptr;
  Window window_ = None;
  bool has_fixes_ = false;
  int fixes_event_ = 0;
  std::size_t chunk_ = 4096;
  Atom clipboard_{}, targets_{}, timestamp_{}, multiple_{}, save_targets_{}, utf8_{}, text_{}, compound_{}, plain_{},
      plain_utf8_{}, incr_{}, property_{}, stamp_{};
  bool owning_ = false;
  Time own_time_ = CurrentTime;
  std::u16string own_units_;
  std::string own_utf8_;
  std::uint64_t answered_ = 0;
  int own_none_pending_ = 0;
  std::vector<Atom> offered_;
  std::vector<Transfer> transfers_;
};

}  // namespace

std::shared_ptr<ClipboardApi> make_x11_clipboard(clock::Duration targets_wait) {
  // No connection is made here. The first call that goes through run() opens it, so a missing
  // display shows up as that call failing.
  return std::make_shared<X11Clipboard>(targets_wait);
}

}  // namespace platform::clipboard

// The headless backend: a loop thread with a work queue, fake windows and
// trays, and the recorder.
#include "shell/headless/headless.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace shell::headless {

namespace {

// Payload fields such as size and position keep their defaults here; the caller sets the one that
// belongs to the kind.
WindowEvent make_event(WindowEvent::Kind kind) {
  WindowEvent e;
  e.kind = kind;
  return e;
}

// A script is sorted as an event or a channel message only when it begins with exactly one of
// these prefixes.
constexpr std::string_view kDispatch = detail::kDispatchCall;
constexpr std::string_view kChannel = detail::kChannelCall;

// The arguments of a call script "prefix<a>, <b>)" as a JSON array.
std::optional<Json> script_arguments(std::string_view script, std::string_view prefix) {
  // For a script made of the prefix followed by "saved", {"a":1}) the inner text is what lies
  // between prefix and closing bracket, and wrapping it in square brackets gives the array
  // ["saved", {"a":1}]. Text that does not parse, or that holds more or fewer than two arguments,
  // gives nullopt instead of an exception.
  if (!script.starts_with(prefix) || !script.ends_with(")")) return std::nullopt;
  std::string_view inner = script.substr(prefix.size(), script.size() - prefix.size() - 1);
  try {
    Json args = Json::parse("[" + std::string(inner) + "]");
    if (args.size() == 2) return args;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Truncates toward zero and clamps to the unsigned range: 800.5 at scale 1.25 is 1000.625 and
// becomes 1000, and a negative size becomes 0. The clamp comes before the cast because converting
// an out-of-range double to an integer is undefined.
std::uint32_t physical(double logical, double scale) {
  double v = std::trunc(logical * scale);
  if (v < 0) return 0;
  if (v > 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

// Same rounding as physical, but negative results are kept, since a window may lie left of or
// above the origin: -10.5 at scale 1.5 is -15.75 and becomes -15.
std::int32_t physical_signed(double logical, double scale) {
  double v = std::trunc(logical * scale);
  if (v < -2147483648.0) return INT32_MIN;
  if (v > 2147483647.0) return INT32_MAX;
  return static_cast<std::int32_t>(v);
}

}  // namespace

// ---------------------------------------------------------------------------
// Recorder
// ---------------------------------------------------------------------------
std::size_t Recorder::mark() const {
  // Returns the number the next record will get. Take a mark before triggering something and pass
  // it as since, and the wait functions skip whatever was recorded earlier.
  std::lock_guard lock(mutex_);
  return next_;
}

std::vector<RecordedEvent> Recorder::events() const {
  // The result is a copy made under the lock, because the loop thread or another caller may append
  // while the caller is still reading.
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordedEvent> Recorder::events(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedEvent> out;
  for (const auto& e : events_)
    if (e.event == name) out.push_back(e);
  return out;
}

std::vector<ChannelMessage> Recorder::channel_messages() const {
  std::lock_guard lock(mutex_);
  return channel_;
}

std::vector<ChannelMessage> Recorder::channel_messages(std::uint32_t channel) const {
  std::lock_guard lock(mutex_);
  std::vector<ChannelMessage> out;
  for (const auto& m : channel_)
    if (m.channel == channel) out.push_back(m);
  return out;
}

std::vector<WindowRequest> Recorder::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<WindowRequest> Recorder::requests(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<WindowRequest> out;
  for (const auto& r : requests_)
    if (r.name == name) out.push_back(r);
  return out;
}

std::vector<PostedScript> Recorder::scripts() const {
  std::lock_guard lock(mutex_);
  return scripts_;
}

std::optional<RecordedEvent> Recorder::wait_for_event(std::string_view name, Millis timeout, std::size_t since) const {
  std::unique_lock lock(mutex_);
  std::optional<RecordedEvent> found;
  // The predicate is tested before the first sleep, so an event that is already recorded returns
  // at once. The oldest match with seq at or after since wins, and a timeout leaves found empty.
  changed_.wait_for(lock, timeout, [&] {
    for (const auto& e : events_)
      if (e.seq >= since && e.event == name) {
        found = e;
        return true;
      }
    return false;
  });
  return found;
}

std::optional<ChannelMessage> Recorder::wait_for_channel_message(std::uint32_t channel, Millis timeout,
                                                                 std::size_t since) const {
  std::unique_lock lock(mutex_);
  std::optional<ChannelMessage> found;
  // Works like wait_for_event, on the channel list. Both lists draw their numbers from the same
  // counter, so one mark serves for either.
  changed_.wait_for(lock, timeout, [&] {
    for (const auto& m : channel_)
      if (m.seq >= since && m.channel == channel) {
        found = m;
        return true;
      }
    return false;
  });
  return found;
}

bool Recorder::wait_until(std::function<bool(const std::vector<RecordedEvent>&)> pred, Millis timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate runs with the mutex held and sees the live list rather than a copy, so it should
  // be short and must not call back into this recorder.
  return changed_.wait_for(lock, timeout, [&] { return pred(events_); });
}

void Recorder::clear() {
  // The counter next_ is not reset, so marks taken before a clear stay valid and numbers are not
  // reused.
  std::lock_guard lock(mutex_);
  events_.clear();
  channel_.clear();
  requests_.clear();
  scripts_.clear();
}

void Recorder::record_request(std::string window, std::string name, Json detail) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back({next_++, std::move(window), std::move(name), std::move(detail)});
  }
  // Notified after the lock is released, so a woken waiter does not block at once on a mutex that
  // is still held.
  changed_.notify_all();
}

void Recorder::record_script(const std::string& window, std::string script) {
  {
    std::lock_guard lock(mutex_);
    // One number is used for the raw script and for the event or message read from it, so the
    // entries in the different lists can be matched up.
    const std::size_t seq = next_++;
    // An event needs a string as its first argument and a channel message an unsigned number. A
    // script that fits neither form is still kept, but only in scripts_.
    if (auto a = script_arguments(script, kDispatch); a && (*a)[0].is_string()) {
      events_.push_back({seq, window, (*a)[0].get<std::string>(), (*a)[1]});
    } else if (auto c = script_arguments(script, kChannel); c && (*c)[0].is_number_unsigned()) {
      channel_.push_back({seq, window, (*c)[0].get<std::uint32_t>(), (*c)[1]});
    }
    // Moved last, because both parses above read the text.
    scripts_.push_back({seq, window, std::move(script)});
  }
  changed_.notify_all();
}

// ---------------------------------------------------------------------------
// Fake window
// ---------------------------------------------------------------------------
class FakeWindow : public detail::WindowImpl, public std::enable_shared_from_this<FakeWindow> {
 public:
  // Members are initialised in declaration order, so label_ is copied from the state before state_
  // moves it away. Keep label_ declared ahead of state_.
  FakeWindow(std::weak_ptr<HeadlessBackend> backend, WindowState state)
      : backend_(std::move(backend)), label_(state.label), state_(std::move(state)) {}

  // Needs no lock because label_ is const. The backend relies on this when it compares labels
  // while holding its own mutex.
  std::string label() const override { return label_; }
  bool alive() const override {
    std::lock_guard lock(mutex_);
    return state_.alive;
  }

  WindowState snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
  }
  // The change runs under the window's mutex, which is not recursive, so it must work on the state
  // it is given and not call methods of this window.
  void update(const std::function<void(WindowState&)>& change) {
    std::lock_guard lock(mutex_);
    change(state_);
  }

  Outcome<void> set_title(const std::string& title) override {
    return act<void>("set_title", title, [&](WindowState& s) -> Outcome<void> {
      s.title = title;
      return {};
    });
  }
  Outcome<std::string> title() override {
    return act<std::string>("title", nullptr, [](WindowState& s) -> Outcome<std::string> { return s.title; });
  }
  Outcome<PhysicalPosition> outer_position() override {
    return act<PhysicalPosition>("outer_position", nullptr,
                                 [](WindowState& s) -> Outcome<PhysicalPosition> { return s.position; });
  }
  Outcome<PhysicalSize> outer_size() override {
    return act<PhysicalSize>("outer_size", nullptr, [](WindowState& s) -> Outcome<PhysicalSize> { return s.size; });
  }
  Outcome<PhysicalPosition> inner_position() override {
    // The fake window has no frame, so inner and outer position are the same value, and so are the
    // two sizes.
    return act<PhysicalPosition>("inner_position", nullptr,
                                 [](WindowState& s) -> Outcome<PhysicalPosition> { return s.position; });
  }
  Outcome<PhysicalSize> inner_size() override {
    return act<PhysicalSize>("inner_size", nullptr, [](WindowState& s) -> Outcome<PhysicalSize> { return s.size; });
  }
  Outcome<void> set_size(PhysicalSize size) override {
    bool changed = false;
    auto r = act<void>("set_size", Json{{"width", size.width}, {"height", size.height}},
                       [&](WindowState& s) -> Outcome<void> {
                         // Compared before the assignment, under the lock. Setting 800x600 twice
                         // therefore produces one Resized event, not two.
                         changed = s.size != size;
                         s.size = size;
                         return {};
                       });
    // A refused request or an unchanged size fires nothing. The event is queued for the loop
    // rather than delivered here, so the caller gets its result without handlers running inside
    // the call.
    if (r && changed) {
      auto e = make_event(WindowEvent::Kind::Resized);
      e.size = size;
      later(e);
    }
    return r;
  }
  Outcome<void> set_position(PhysicalPosition position) override {
    bool changed = false;
    auto r = act<void>("set_position", Json{{"x", position.x}, {"y", position.y}}, [&](WindowState& s) -> Outcome<void> {
      changed = s.position != position;
      s.position = position;
      return {};
    });
    if (r && changed) {
      auto e = make_event(WindowEvent::Kind::Moved);
      e.position = position;
      later(e);
    }
    return r;
  }
  Outcome<std::optional<Monitor>> primary_monitor() override {
    // The monitor is fetched before act, because act runs its callback with the window's mutex
    // held and the backend's mutex must not be taken inside it.
    auto b = backend_.lock();
    std::optional<Monitor> monitor = b ? b->primary_monitor() : std::nullopt;
    return act<std::optional<Monitor>>("primary_monitor", nullptr,
                                       [&](WindowState&) -> Outcome<std::optional<Monitor>> { return monitor; });
  }
  Outcome<void> minimize() override {
    return act<void>("minimize", nullptr, [](WindowState& s) -> Outcome<void> {
      // Minimising also drops the focus; unminimize does not give it back. Neither fires an event.
      s.minimized = true;
      s.focused = false;
      return {};
    });
  }
  Outcome<void> unminimize() override {
    return act<void>("unminimize", nullptr, [](WindowState& s) -> Outcome<void> {
      s.minimized = false;
      return {};
    });
  }
  Outcome<void> show() override {
    return act<void>("show", nullptr, [](WindowState& s) -> Outcome<void> {
      s.visible = true;
      return {};
    });
  }
  Outcome<void> hide() override {
    return act<void>("hide", nullptr, [](WindowState& s) -> Outcome<void> {
      s.visible = false;
      s.focused = false;
      return {};
    });
  }
  Outcome<void> set_focus() override {
    return act<void>("set_focus", nullptr, [](WindowState& s) -> Outcome<void> {
      s.focused = true;
      return {};
    });
  }
  Outcome<bool> is_visible() override {
    return act<bool>("is_visible", nullptr, [](WindowState& s) -> Outcome<bool> { return s.visible; });
  }
  Outcome<bool> is_minimized() override {
    return act<bool>("is_minimized", nullptr, [](WindowState& s) -> Outcome<bool> { return s.minimized; });
  }
  Outcome<bool> is_resizable() override {
    return act<bool>("is_resizable", nullptr, [](WindowState& s) -> Outcome<bool> { return s.resizable; });
  }
  Outcome<bool> is_maximizable() override {
    // As on a desktop: a window that cannot be resized cannot be maximised.
    return act<bool>("is_maximizable", nullptr,
                     [](WindowState& s) -> Outcome<bool> { return s.maximizable && s.resizable; });
  }
  Outcome<void> close() override {
    // The callback is empty because act is used here just to record the request, apply configured
    // failures and check that the window is alive. The closing itself must wait until act has
    // released the window's mutex, which destroy_window takes again.
    auto r = act<void>("close", nullptr, [](WindowState&) -> Outcome<void> { return {}; });
    if (!r) return r;
    // Runs the CloseRequested handlers on the calling thread. A handler that prevents the close
    // leaves the window open, and this method still reports success.
    if (auto b = backend_.lock()) b->close_window(shared_from_this());
    return {};
  }

  // Recorded with its texts: {"title", "text", "reload", "quit"}.
  Outcome<void> show_page_notice(const PageNotice& notice) override {
    return act<void>("show_page_notice",
                     Json{{"title", notice.title}, {"text", notice.text}, {"reload", notice.reload_label},
                          {"quit", notice.quit_label}},
                     [](WindowState&) -> Outcome<void> { return {}; });
  }

  Outcome<void> post_script(std::string script) override {
    // Does not go through act, so a posted script appears among the recorder's scripts and not
    // among its requests. A script refused by a configured failure, or sent to a dead window, is
    // not recorded at all.
    auto b = backend_.lock();
    const std::string l = label();
    if (!b || !alive()) return fail(ErrorKind::Other, "window `" + l + "` is gone");
    if (auto refused = b->failure_for(l, "post_script")) return fail(ErrorKind::Other, *refused);
    b->recorder().record_script(l, std::move(script));
    return {};
  }

 private:
  // Common path of the window requests: record, look for a configured failure, check that the
  // window is alive, then run f on the state. Recording comes first, so a refused request still
  // shows up in the recorder. The backend is consulted before the window's mutex is taken, because
  // window_state locks the backend first and the window second; the opposite order here could
  // deadlock.
  template <class R, class F>
  Outcome<R> act(const char* name, Json detail, F f) {
    auto b = backend_.lock();
    const std::string l = label();
    if (b) b->recorder().record_request(l, name, std::move(detail));
    if (b)
      if (auto refused = b->failure_for(l, name)) return fail(ErrorKind::Other, *refused);
    std::lock_guard lock(mutex_);
    if (!state_.alive) return fail(ErrorKind::Other, "window `" + state_.label + "` is gone");
    return f(state_);
  }

  void later(WindowEvent event) {
    if (auto b = backend_.lock()) b->emit_window_event_later(shared_from_this(), event);
  }

  // Weak because the backend owns its windows; a strong pointer back would form a cycle and keep
  // both alive.
  std::weak_ptr<HeadlessBackend> backend_;
  const std::string label_;
  mutable std::mutex mutex_;
  WindowState state_;
};

// Apart from the shown flag and the handler, the state does not change after construction, so id
// needs no lock. The flag is atomic and the handler has its own mutex.
class FakeTray : public detail::TrayImpl {
 public:
  FakeTray(TrayState state, TrayEventHandler handler)
      : state_(std::move(state)), shown_(state_.shown), handler_(std::move(handler)) {}
  std::string id() const override { return state_.id; }
  bool shown() const override { return shown_.load(); }
  void set_shown(bool shown) { shown_ = shown; }
  TrayState state() const {
    // The shown value in state_ is the one from creation, so the current flag is copied over it.
    TrayState s = state_;
    s.shown = shown_.load();
    return s;
  }
  TrayEventHandler handler() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller can run the handler without holding the mutex, and a
    // drop_handler during the call does not destroy the function being run.
    return handler_;
  }
  // Once the loop has ended no event can come; dropping the handler also
  // breaks a cycle through a handle that the handler may hold.
  void drop_handler() {
    std::lock_guard lock(mutex_);
    handler_ = nullptr;
  }

 private:
  TrayState state_;
  std::atomic<bool> shown_;
  mutable std::mutex mutex_;
  TrayEventHandler handler_;
};

// ---------------------------------------------------------------------------
// Backend
// ---------------------------------------------------------------------------
HeadlessBackend::HeadlessBackend(Options options) : options_(std::move(options)), monitor_(options_.primary_monitor) {}

HeadlessBackend::~HeadlessBackend() = default;

std::shared_ptr<HeadlessBackend> make_backend(Options options) {
  // Shared ownership is required: run hands weak_from_this to each window, and without an owning
  // shared_ptr the windows would find no backend.
  return std::make_shared<HeadlessBackend>(std::move(options));
}

// Gives null for a handle without a core and for an app that runs on another kind of backend. The
// pointer is borrowed and does not keep the backend alive.
HeadlessBackend* backend_of(const AppHandle& app) {
  if (!app.core()) return nullptr;
  return dynamic_cast<HeadlessBackend*>(&app.core()->backend());
}

// Turns the calling thread into the loop thread and moves the state from Idle through Starting and
// Serving to Ended. A second call is refused before the guard below exists, so it cannot end a
// loop that is running.
Outcome<int> HeadlessBackend::run(detail::AppCore& core, App& app) {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::Idle) return fail(ErrorKind::Other, "the headless loop runs only once");
    state_ = State::Starting;
    core_ = &core;
    loop_thread_ = std::this_thread::get_id();
  }
  // Calls end_loop on every way out, including a failed setup and an exception from a handler, so
  // requests still in the queue do not wait forever.
  struct EndGuard {
    HeadlessBackend* self;
    ~EndGuard() { self->end_loop(); }
  } guard{this};

  const double scale = [&] {
    auto m = primary_monitor();
    return m ? m->scale_factor : 1.0;
  }();
  // Windows from the configuration are made before setup runs, so setup can already look them up
  // by label.
  for (const auto& wc : core.config().windows) {
    if (!wc.create) continue;
    WindowState s;
    s.label = wc.label;
    s.title = wc.title;
    s.size = {physical(wc.width, scale), physical(wc.height, scale)};
    auto monitor = primary_monitor();
    PhysicalPosition area = monitor ? monitor->work_area_position : PhysicalPosition{};
    PhysicalSize area_size = monitor ? monitor->work_area_size : PhysicalSize{};
    // An explicit position needs both coordinates; with just one of them the window is centred or
    // placed at the corner of the work area.
    if (wc.x && wc.y) {
      s.position = {physical_signed(*wc.x, scale), physical_signed(*wc.y, scale)};
    } else if (wc.center) {
      // With a work area of 1920x1040 at 0,0 and a window of 800x600 this gives 560,220. The casts
      // to signed matter when the window is larger than the area: a width of 1200 in 1000 gives
      // -100, where unsigned arithmetic would wrap.
      s.position = {area.x + (static_cast<std::int32_t>(area_size.width) - static_cast<std::int32_t>(s.size.width)) / 2,
                    area.y + (static_cast<std::int32_t>(area_size.height) - static_cast<std::int32_t>(s.size.height)) / 2};
    } else {
      s.position = area;
    }
    s.visible = wc.visible;
    s.focused = wc.visible && wc.focus;
    s.resizable = wc.resizable;
    s.maximizable = wc.maximizable;
    auto w = std::make_shared<FakeWindow>(weak_from_this(), std::move(s));
    w->app = core.weak_from_this();
    std::lock_guard lock(mutex_);
    windows_.push_back(std::move(w));
  }

  // The state is still Starting here, so work posted during setup is queued and runs once the loop
  // below begins.
  if (auto setup = core.run_setup(app); !setup) return std::unexpected(setup.error());
  {
    std::lock_guard lock(mutex_);
    state_ = State::Serving;
  }
  cv_.notify_all();

  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return exit_requested_ || !queue_.empty(); });
      // Exit goes before queued work: what is left in the queue is not run, and end_loop drops it.
      if (exit_requested_) break;
      // The work is moved out and then run without the lock, because handlers may post more work,
      // look up windows or call exit, all of which take the mutex.
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
  }
  // This lock is declared after the guard and so released before it, which lets end_loop take the
  // same mutex.
  std::lock_guard lock(mutex_);
  return exit_code_;
}

void HeadlessBackend::end_loop() {
  std::deque<std::function<void()>> dropped;
  std::vector<std::shared_ptr<FakeWindow>> windows;
  std::vector<std::shared_ptr<FakeTray>> trays;
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock that empties the queue, so no work can slip in after the swap: post
    // checks the state under this mutex.
    state_ = State::Ended;
    dropped.swap(queue_);
    core_ = nullptr;
    loop_thread_ = std::thread::id{};
    // Copies are taken so that the windows and trays can be changed after the backend's mutex is
    // released. The windows stay in windows_, so window_state can still report on them, with alive
    // now false.
    windows = windows_;
    trays = trays_;
  }
  for (auto& w : windows) w->update([](WindowState& s) { s.alive = false; });
  for (auto& t : trays) t->drop_handler();
  cv_.notify_all();
  dropped.clear();   // breaks the promises of waiting requests
}

// Accepts work from any thread, also before run has started, and returns false only after the loop
// has ended. Work that is refused is destroyed without being run.
bool HeadlessBackend::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::Ended) return false;
    queue_.push_back(std::move(work));
  }
  cv_.notify_all();
  return true;
}

// Reads an atomic, so no lock is needed. Before run and after end_loop the stored id is the
// default one, which no running thread has, so the answer is false.
bool HeadlessBackend::on_loop_thread() const { return loop_thread_.load() == std::this_thread::get_id(); }

void HeadlessBackend::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::Ended) return;
    // May be called before or during setup too; the loop then stops at its first check. If exit is
    // called again before the loop ends, the later code replaces the earlier one.
    exit_requested_ = true;
    exit_code_ = code;
  }
  cv_.notify_all();
}

std::shared_ptr<detail::WindowImpl> HeadlessBackend::window(std::string_view label) {
  std::lock_guard lock(mutex_);
  for (auto& w : windows_)
    if (w->label() == label) return w;
  return nullptr;
}

std::vector<std::shared_ptr<detail::WindowImpl>> HeadlessBackend::windows() {
  std::lock_guard lock(mutex_);
  return {windows_.begin(), windows_.end()};
}

Outcome<std::shared_ptr<detail::TrayImpl>> HeadlessBackend::create_tray(detail::AppCore&, const TrayOptions& options) {
  // Checked before locking because failure_for takes the same mutex. The label is empty as no
  // window is involved, so a failure set for a named window does not match.
  if (auto refused = failure_for("", "create_tray")) return fail(ErrorKind::Other, *refused);
  std::lock_guard lock(mutex_);
  TrayState s;
  s.id = "tray-" + std::to_string(next_tray_++);
  s.icon = options.icon;
  s.menu_on_left_click = options.menu_on_left_click;
  s.tooltip = options.tooltip;
  s.title = options.title;
  // A tray made after set_tray_shown starts with the value given there.
  s.shown = trays_shown_;
  auto tray = std::make_shared<FakeTray>(std::move(s), options.on_event);
  trays_.push_back(tray);
  return tray;
}

Outcome<void> HeadlessBackend::relaunch(const std::vector<std::string>& args) {
  std::lock_guard lock(mutex_);
  // Starts no process; it counts the call and keeps the arguments of the latest one for
  // inspection.
  ++relaunch_count_;
  relaunch_args_ = args;
  return {};
}

bool HeadlessBackend::serving() const {
  std::lock_guard lock(mutex_);
  return state_ == State::Serving && !exit_requested_;
}

bool HeadlessBackend::wait_serving(Millis timeout) const {
  std::unique_lock lock(mutex_);
  // Ended also stops the wait, so a failed setup is reported as false at once rather than after
  // the full timeout.
  cv_.wait_for(lock, timeout, [&] { return state_ == State::Serving || state_ == State::Ended; });
  return state_ == State::Serving;
}

bool HeadlessBackend::ended() const {
  std::lock_guard lock(mutex_);
  return state_ == State::Ended;
}

std::optional<WindowState> HeadlessBackend::window_state(std::string_view label) const {
  std::lock_guard lock(mutex_);
  for (auto& w : windows_)
    if (w->label() == label) return w->snapshot();
  // Live windows are searched first, then destroyed ones from the newest back, so the final state
  // of a closed window can still be read.
  for (auto it = destroyed_.rbegin(); it != destroyed_.rend(); ++it)
    if ((*it)->label() == label) return (*it)->snapshot();
  return std::nullopt;
}

void HeadlessBackend::update_window(std::string_view label, const std::function<void(WindowState&)>& change) {
  std::shared_ptr<FakeWindow> target;
  {
    std::lock_guard lock(mutex_);
    for (auto& w : windows_)
      if (w->label() == label) target = w;
  }
  // Applied on the calling thread after the backend's mutex is released. It changes the state
  // without firing an event, and an unknown label is ignored.
  if (target) target->update(change);
}

void HeadlessBackend::set_primary_monitor(std::optional<Monitor> monitor) {
  std::lock_guard lock(mutex_);
  // Windows that already exist keep their size and position; the new monitor is seen by later
  // queries.
  monitor_ = std::move(monitor);
}

std::optional<Monitor> HeadlessBackend::primary_monitor() const {
  std::lock_guard lock(mutex_);
  return monitor_;
}

void HeadlessBackend::fail_request(std::string label, std::string request, std::string text) {
  std::lock_guard lock(mutex_);
  // The failure stays in force for every matching request until clear_failures is called.
  failures_.push_back({std::move(label), std::move(request), std::move(text)});
}

void HeadlessBackend::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

std::optional<std::string> HeadlessBackend::failure_for(const std::string& label, std::string_view request) const {
  std::lock_guard lock(mutex_);
  // An empty label in a rule matches any window and "*" any request, and the first rule added
  // wins. With a rule for "" and "*" followed by one for "main" and "show", showing "main" fails
  // with the first rule's text.
  for (const auto& f : failures_)
    if ((f.label.empty() || f.label == label) && (f.request == "*" || f.request == request)) return f.text;
  return std::nullopt;
}

void HeadlessBackend::close_window(const std::shared_ptr<FakeWindow>& window) {
  detail::AppCore* core;
  {
    std::lock_guard lock(mutex_);
    // The pointer is copied and the lock released before handlers run, since they may call back
    // into the backend.
    core = core_;
  }
  WindowEvent event = make_event(WindowEvent::Kind::CloseRequested);
  if (core) core->window_event(window, event);
  // The event went to the handlers as an object they can change, so their veto is visible here.
  // Without a core nobody can veto and the window is destroyed.
  if (!event.close_prevented()) destroy_window(window);
}

void HeadlessBackend::destroy_window(const std::shared_ptr<FakeWindow>& window) {
  // Makes a repeated destroy do nothing, so Destroyed is not fired again for a window that is
  // already dead.
  if (!window->alive()) return;
  window->update([](WindowState& s) {
    s.alive = false;
    s.visible = false;
    s.focused = false;
  });
  detail::AppCore* core;
  bool last;
  {
    std::lock_guard lock(mutex_);
    windows_.erase(std::remove(windows_.begin(), windows_.end(), window), windows_.end());
    // Kept so that window_state can still answer for this window after it has left windows_.
    destroyed_.push_back(window);
    core = core_;
    last = windows_.empty();
  }
  WindowEvent destroyed = make_event(WindowEvent::Kind::Destroyed);
  // Fired after the removal, so a handler that looks the window up by label no longer finds it.
  // The exit check comes after the handlers have run.
  if (core) core->window_event(window, destroyed);
  if (last && options_.exit_when_last_window_closes) exit(0);
}

void HeadlessBackend::emit_window_event_later(const std::shared_ptr<FakeWindow>& window, WindowEvent event) {
  // Held weakly so that a queued event does not prolong the window's life. If the window has died
  // by the time the loop gets here, the event is dropped.
  std::weak_ptr<FakeWindow> weak = window;
  post([this, weak, event]() mutable {
    auto w = weak.lock();
    detail::AppCore* core;
    {
      std::lock_guard lock(mutex_);
      core = core_;
    }
    if (w && w->alive() && core) core->window_event(w, event);
  });
}

std::future<Outcome<WindowEvent>> HeadlessBackend::fire_window_event(std::string_view label, WindowEvent event) {
  auto promise = std::make_shared<std::promise<Outcome<WindowEvent>>>();
  auto future = promise->get_future();
  std::string name(label);
  // A shared_ptr with a deleter runs it even for a null pointer, once the last copy is gone. The
  // queued work holds a copy, so dropping the queue answers the future with an error. If the work
  // has already answered, set_value throws future_error, which is swallowed.
  auto guard = std::shared_ptr<void>(nullptr, [promise](void*) {
    try {
      promise->set_value(fail(ErrorKind::Other, "the event loop ended before the event was fired"));
    } catch (const std::future_error&) {
    }
  });
  bool posted = post([this, name, event, promise, guard]() mutable {
    std::shared_ptr<FakeWindow> target;
    detail::AppCore* core;
    {
      std::lock_guard lock(mutex_);
      for (auto& w : windows_)
        if (w->label() == name) target = w;
      core = core_;
    }
    if (!target) {
      promise->set_value(fail(ErrorKind::Other, "no window `" + name + "`"));
      return;
    }
    // The state is updated before the handlers run, so a handler that queries the window sees the
    // values the event announces.
    if (event.kind == WindowEvent::Kind::Resized) target->update([&](WindowState& s) { s.size = event.size; });
    if (event.kind == WindowEvent::Kind::Moved) target->update([&](WindowState& s) { s.position = event.position; });
    if (event.kind == WindowEvent::Kind::Focused) target->update([&](WindowState& s) { s.focused = event.focused; });
    if (event.kind == WindowEvent::Kind::CloseRequested) {
      if (core) core->window_event(target, event);
      if (!event.close_prevented()) destroy_window(target);
    } else if (event.kind == WindowEvent::Kind::Destroyed) {
      // destroy_window fires the Destroyed event itself; sending it through window_event here as
      // well would deliver it twice.
      destroy_window(target);
    } else if (core) {
      core->window_event(target, event);
    }
    // Set after the handlers return, so a caller that waits on the future knows they are done and
    // can inspect the event, for example whether the close was prevented. Waiting on the loop
    // thread itself would block forever, as this work could not run.
    promise->set_value(event);
  });
  if (!posted) promise->set_value(fail(ErrorKind::Other, "the event loop is not running"));
  return future;
}

std::vector<TrayState> HeadlessBackend::trays() const {
  std::lock_guard lock(mutex_);
  std::vector<TrayState> out;
  for (auto& t : trays_) out.push_back(t->state());
  return out;
}

void HeadlessBackend::set_tray_shown(bool shown) {
  std::lock_guard lock(mutex_);
  // Remembered for trays created later, while the loop below updates those that exist.
  trays_shown_ = shown;
  for (auto& t : trays_) t->set_shown(shown);
}

std::future<Outcome<void>> HeadlessBackend::fire_tray_event(std::string_view id, TrayEvent event) {
  auto promise = std::make_shared<std::promise<Outcome<void>>>();
  auto future = promise->get_future();
  std::shared_ptr<FakeTray> tray;
  {
    std::lock_guard lock(mutex_);
    for (auto& t : trays_)
      if (id.empty() || t->id() == id) {
        tray = t;
        break;
      }
  }
  if (!tray) {
    promise->set_value(fail(ErrorKind::Other, "no tray icon `" + std::string(id) + "`"));
    return future;
  }
  if (event.id.empty()) event.id = tray->id();
  // Same device as in fire_window_event: the future gets an error if the work is dropped before it
  // runs.
  auto guard = std::shared_ptr<void>(nullptr, [promise](void*) {
    try {
      promise->set_value(fail(ErrorKind::Other, "the event loop ended before the event was fired"));
    } catch (const std::future_error&) {
    }
  });
  bool posted = post([tray, event, promise, guard] {
    TrayIcon icon(tray);
    // The handler runs on the loop thread, whether or not the tray is shown. A tray without a
    // handler still counts as success.
    if (auto handler = tray->handler()) handler(icon, event);
    promise->set_value({});
  });
  if (!posted) promise->set_value(fail(ErrorKind::Other, "the event loop is not running"));
  return future;
}

int HeadlessBackend::relaunch_count() const {
  std::lock_guard lock(mutex_);
  return relaunch_count_;
}

std::vector<std::string> HeadlessBackend::relaunch_args() const {
  std::lock_guard lock(mutex_);
  return relaunch_args_;
}

}  // namespace shell::headless

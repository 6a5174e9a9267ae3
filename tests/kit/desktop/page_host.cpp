/*
 * Starts the command host in a temporary folder tree and drives its page by two routes. Scripts
 * and commands go through the line protocol, while clicks and keys go through xdotool on the
 * private display, as real input to the main window. The constructor has to succeed for either to
 * work, so callers check ready() first; without a host the protocol methods return a failure value
 * instead of reaching for it.
 */
#include "kit/desktop/page_host.hpp"

#include <unistd.h>

#include <sstream>
#include <thread>

#include "child.hpp"
#include "kit/desktop/host_protocol.hpp"

namespace testkit {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

}  // namespace

PageHost::PageHost(const PrivateDisplay& display, const std::vector<std::string>& extra_env) : display_(display) {
  // Short: the single-instance socket lives below it.
  std::string pattern = (fs::temp_directory_path() / "ph-XXXXXX").string();
  // mkdtemp fills in the X's within the string itself. On failure root_ stays empty and host_
  // null, which the destructor and the other methods check for.
  if (::mkdtemp(pattern.data()) == nullptr) return;
  root_ = pattern;
  for (auto sub : {"run", "cache", "data", "config", "app"}) fs::create_directories(root_ / sub);
  // The XDG base directory specification requires the runtime folder to be accessible to its owner
  // alone.
  fs::permissions(root_ / "run", fs::perms::owner_all);
  std::vector<std::string> env = display.env();
  env.insert(env.end(), {"VOCARIN_DATA_DIR=" + data_dir().string(), "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
                         "XDG_CACHE_HOME=" + (root_ / "cache").string(),
                         "XDG_DATA_HOME=" + (root_ / "data").string(), "XDG_CONFIG_HOME=" + config_dir().string(),
                         // For tests only, never in the product.
                         "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1", "LIBGL_ALWAYS_SOFTWARE=1",
                         "WEBKIT_DISABLE_DMABUF_RENDERER=1"});
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  host_ = std::make_unique<desktop_test::Child>(std::vector<std::string>{VOCARIN_COMMAND_HOST}, env);
  // The page is queried after the "ready" line has come; until then ready_ stays false.
  if (!display.ok() || !host_->line_starting("ready")) return;
  ready_ = wait_for(kPageReady, 30s);
}

PageHost::~PageHost() {
  // The child is released before its folders are removed, as it has its data and caches in them.
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  host_.reset();
  if (!root_.empty()) {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
}

pid_t PageHost::pid() const { return host_ ? host_->pid() : -1; }

std::optional<std::string> PageHost::request(const std::string& line, const std::string& answer) {
  if (!host_) return std::nullopt;
  return host_request(*host_, line, answer);
}

bool PageHost::show() { return request("show", "show").has_value(); }

json PageHost::eval(const std::string& body) { return host_ ? host_eval(*host_, body) : json("no answer"); }

json PageHost::call(const std::string& command, const json& args) {
  return host_ ? host_call(*host_, command, args) : json("no answer");
}

bool PageHost::wait_for(const std::string& expression, std::chrono::milliseconds limit) {
  return host_ && host_wait_for(*host_, expression, limit);
}

std::optional<std::string> PageHost::main_window() {
  // The overlay carries the same title but no process id. A window that
  // goes away while xdotool walks the tree ends its search with BadWindow
  // and no answer, so a search that finds nothing is tried again.
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(100ms);
    std::string found;
    // --all makes the search require every condition together: visible, this process and this
    // title.
    display_.run({"xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(pid()), "--name", "^Vocarin$"},
                 &found);
    std::istringstream lines(found);
    std::string id;
    // When several windows match, the first one listed is taken. An empty result leads to another
    // try, with nine pauses of 100 ms at most.
    if (std::getline(lines, id) && !id.empty()) return id;
  }
  return std::nullopt;
}

bool PageHost::click(const std::string& selector) {
  // The page works out the centre: left 10 and width 25 give 22.5, rounded to 23. A selector
  // without a match gives null, and a failed script an object or a string, so the array check
  // below covers them all.
  const json centre = eval("const r = document.querySelector(" + json(selector).dump() +
                           ")?.getBoundingClientRect(); return r ? [Math.round(r.left + r.width / 2),"
                           " Math.round(r.top + r.height / 2)] : null;");
  const auto window = main_window();
  if (!centre.is_array() || !window) return false;
  // Relative to the window's origin, where the page begins.
  return display_.run({"xdotool", "mousemove", "--sync", "--window", *window, std::to_string(centre[0].get<int>()),
                       std::to_string(centre[1].get<int>()), "click", "1"}) == 0;
}

bool PageHost::key(const std::string& combo) {
  const auto window = main_window();
  if (!window) return false;
  // The key command names no window, so it goes to whichever has the focus; that is why
  // windowfocus waits with --sync first.
  return display_.run({"xdotool", "windowfocus", "--sync", *window, "key", combo}) == 0;
}

bool PageHost::screenshot(const std::string& name) const { return display_.screenshot(name); }

std::string PageHost::error_output() { return host_ ? host_->error_output() : std::string("not started"); }

}  // namespace testkit

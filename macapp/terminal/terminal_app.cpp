#include "terminal_app.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace macapp {

namespace {

// Signal handlers only poke the main loop; it does the work.
int gWakeFd = -1;
volatile sig_atomic_t gTerminateRequested = 0;
volatile sig_atomic_t gResized = 0;

void wake(int fd) {
  uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void onSignal(int sig) {
  int saved = errno;
  if (sig == SIGWINCH)
    gResized = 1;
  else
    gTerminateRequested = 1;
  if (gWakeFd >= 0) wake(gWakeFd);
  errno = saved;
}

void writeAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Number of code points in UTF-8 text; each is taken to fill one column.
size_t columns(std::string_view s) {
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The first `width` columns of `s`, never splitting a character.
std::string clip(std::string_view s, size_t width) {
  size_t cols = 0, i = 0;
  while (i < s.size()) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (cols == width) break;
      ++cols;
    }
    ++i;
  }
  return std::string(s.substr(0, i));
}

std::string pad(std::string s, size_t width) {
  size_t cols = columns(s);
  if (cols < width) s.append(width - cols, ' ');
  return s;
}

// Text for the screen: tabs expanded, other control characters shown as '?'
// so that shown text can never drive the terminal.
std::vector<std::string> screenLines(std::string_view text) {
  std::vector<std::string> lines(1);
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\n')
      lines.emplace_back();
    else if (c == '\r')
      continue;
    else if (c == '\t')
      lines.back().append(8 - columns(lines.back()) % 8, ' ');
    else if (u < 0x20 || u == 0x7f)
      lines.back() += '?';
    else
      lines.back() += c;
  }
  if (lines.size() > 1 && lines.back().empty()) lines.pop_back();
  return lines;
}

std::vector<std::string> wrap(std::string_view text, size_t width) {
  std::vector<std::string> out;
  for (std::string line : screenLines(text)) {
    while (columns(line) > width) {
      std::string head = clip(line, width);
      auto space = head.find_last_of(' ');
      if (space != std::string::npos && space > 0) head.resize(space);
      out.push_back(head);
      line.erase(0, head.size());
      if (!line.empty() && line.front() == ' ') line.erase(0, 1);
    }
    out.push_back(line);
  }
  return out;
}

std::optional<std::string> findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

constexpr const char* kReverse = "\x1b[7m";
constexpr const char* kDim = "\x1b[2m";
constexpr const char* kBold = "\x1b[1m";
constexpr const char* kPlain = "\x1b[0m";

}  // namespace

struct TerminalApplication::timerImpl : Timer {
  std::chrono::milliseconds interval{0};
  std::chrono::steady_clock::time_point next;
  std::function<void()> fire;
  bool valid = true;
  void invalidate() override { valid = false; }
};

TerminalApplication::TerminalApplication(int inFd, int outFd, ProcessRunner& opener)
    : in_(inFd),
      out_(outFd),
      opener_(opener),
      wake_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)},
      wakeFd_(wake_.fd) {}

TerminalApplication::ownedFd::~ownedFd() {
  if (fd >= 0) ::close(fd);
}

TerminalApplication::~TerminalApplication() {
  leaveTerminal();
  // The queues join their threads first (declared last); their work may still
  // post to the main queue, which is simply never run.
}

void TerminalApplication::mainQueueImpl::async(std::function<void()> work) {
  {
    std::scoped_lock lock(app_.queueMu);
    app_.mainTasks.push_back(std::move(work));
  }
  if (app_.wakeFd_ >= 0) wake(app_.wakeFd_);
}

std::shared_ptr<StatusItem> TerminalApplication::statusItem() {
  statusItems_.push_back(std::make_shared<StatusItem>());
  setNeedsDisplay();
  return statusItems_.back();
}

std::optional<Image> TerminalApplication::systemSymbolImage(const std::string&,
                                                            const std::string&) {
  return std::nullopt;  // a terminal has no symbol images
}

Queue& TerminalApplication::globalQueue(QualityOfService qos) {
  return qos == QualityOfService::Utility ? utilityQueue_ : userInitiatedQueue_;
}

std::shared_ptr<Timer> TerminalApplication::scheduledRepeatingTimer(
    std::chrono::milliseconds interval, std::function<void()> fire) {
  auto t = std::make_shared<timerImpl>();
  t->interval = interval;
  t->next = std::chrono::steady_clock::now() + interval;
  t->fire = std::move(fire);
  timers_.push_back(t);
  return t;
}

void TerminalApplication::runModal(const Alert& alert) {
  alertState state{alert};
  alerts_.push_back(&state);
  setNeedsDisplay();
  while (!state.dismissed && !terminated_) iterate(true);
  alerts_.erase(std::find(alerts_.begin(), alerts_.end(), &state));
  setNeedsDisplay();
}

bool TerminalApplication::openURL(const std::string& target) {
  auto opener = findOnPath("xdg-open");
  if (!opener) return false;
  utilityQueue_.async([this, opener = *opener, target] { (void)opener_.run(opener, {target}); });
  return true;
}

void TerminalApplication::showWindow(std::shared_ptr<Window> window) {
  auto it = std::find_if(windows_.begin(), windows_.end(),
                         [&](const windowState& w) { return w.window == window; });
  if (it != windows_.end()) {
    windowState state = *it;
    windows_.erase(it);
    windows_.push_back(state);
  } else {
    windows_.push_back(windowState{std::move(window)});
  }
  setNeedsDisplay();
}

void TerminalApplication::enterTerminal() {
  entered_ = true;
  gWakeFd = wakeFd_;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGWINCH, SIGTERM, SIGHUP, SIGINT}) ::sigaction(sig, &sa, nullptr);
  if (::isatty(in_)) {
    termios t;
    if (::tcgetattr(in_, &t) == 0) {
      savedTermios_ = t;
      t.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IXON | BRKINT | INPCK | ISTRIP);
      t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
      t.c_cc[VMIN] = 1;
      t.c_cc[VTIME] = 0;
      ::tcsetattr(in_, TCSAFLUSH, &t);
    }
  }
  writeAllFd(out_, "\x1b[?1049h\x1b[?25l");
}

void TerminalApplication::leaveTerminal() {
  if (!entered_) return;
  entered_ = false;
  writeAllFd(out_, "\x1b[0m\x1b[?25h\x1b[?1049l");
  if (savedTermios_) ::tcsetattr(in_, TCSAFLUSH, &*savedTermios_);
  gWakeFd = -1;
}

void TerminalApplication::run(const std::function<void()>& didFinishLaunching) {
  enterTerminal();
  didFinishLaunching();
  while (!terminated_) iterate(false);
  leaveTerminal();
  // Stop taking main-queue work: anything posted from now on is dropped.
  std::scoped_lock lock(queueMu);
  mainTasks.clear();
}

void TerminalApplication::iterate(bool modal) {
  if (needsDisplay_) {
    needsDisplay_ = false;
    render();
  }

  int timeout = -1;
  auto now = std::chrono::steady_clock::now();
  if (!modal) {
    for (const auto& t : timers_) {
      if (!t->valid) continue;
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t->next - now).count();
      ms = std::max<decltype(ms)>(ms, 0);
      if (timeout < 0 || ms < timeout)
        timeout = static_cast<int>(std::min<decltype(ms)>(ms, 60000));
    }
  }
  pollfd fds[2] = {{inputClosed_ ? -1 : in_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  int ready = ::poll(fds, 2, timeout);
  if (ready > 0) {
    if (fds[1].revents & POLLIN) {
      uint64_t count;
      (void)!::read(wakeFd_, &count, sizeof count);
    }
    if (fds[0].revents & POLLNVAL) {
      inputClosed_ = true;
      terminated_ = true;
    } else if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[256];
      ssize_t n = ::read(in_, buf, sizeof buf);
      if (n > 0)
        pendingInput_.append(buf, static_cast<size_t>(n));
      else if (n == 0 || errno != EINTR) {
        inputClosed_ = true;  // nobody can choose Quit any more
        terminated_ = true;
      }
    }
  }
  if (gTerminateRequested) terminated_ = true;
  if (gResized) {
    gResized = 0;
    setNeedsDisplay();
  }

  while (!terminated_) {
    auto k = nextKey();
    if (!k) break;
    handleKey(*k);
  }
  // One task at a time, so work posted by a task that opens a modal alert
  // still runs in order.
  while (!terminated_) {
    std::function<void()> task;
    {
      std::scoped_lock lock(queueMu);
      if (mainTasks.empty()) break;
      task = std::move(mainTasks.front());
      mainTasks.pop_front();
    }
    task();
  }
  if (!modal && !terminated_) {
    now = std::chrono::steady_clock::now();
    auto due = timers_;
    for (auto& t : due) {
      if (!t->valid || now < t->next) continue;
      t->next = now + t->interval;
      t->fire();
    }
    std::erase_if(timers_, [](const auto& t) { return !t->valid; });
  }
}

std::optional<TerminalApplication::keyPress> TerminalApplication::nextKey() {
  while (!pendingInput_.empty()) {
    const std::string& s = pendingInput_;
    auto take = [&](size_t n, keyPress k) {
      pendingInput_.erase(0, n);
      return k;
    };
    char c = s[0];
    if (c == '\x1b') {
      if (s.size() == 1 || s[1] == '\x1b') return take(1, {Key::Escape});
      if (s[1] == '[' || s[1] == 'O') {
        // A control sequence: parameters, then one final byte.
        size_t i = 2;
        while (i < s.size() &&
               (static_cast<unsigned char>(s[i]) < 0x40 || static_cast<unsigned char>(s[i]) > 0x7e))
          ++i;
        if (i == s.size()) return std::nullopt;  // the rest is still on its way
        std::string seq = s.substr(1, i);
        pendingInput_.erase(0, i + 1);
        if (seq == "[A" || seq == "OA") return keyPress{Key::Up};
        if (seq == "[B" || seq == "OB") return keyPress{Key::Down};
        if (seq == "[5~") return keyPress{Key::PageUp};
        if (seq == "[6~") return keyPress{Key::PageDown};
        continue;  // a key this app does not use
      }
      return take(1, {Key::Escape});
    }
    if (c == '\r' || c == '\n') return take(1, {Key::Enter});
    if (c == '\x03') return take(1, {Key::Interrupt});
    return take(1, {Key::Char, c});
  }
  return std::nullopt;
}

std::shared_ptr<Menu> TerminalApplication::currentMenu() const {
  for (const auto& item : statusItems_)
    if (item->menu()) return item->menu();
  return nullptr;
}

void TerminalApplication::moveHighlight(int step) {
  auto menu = currentMenu();
  if (!menu) return;
  const auto& items = menu->items();
  for (long i = static_cast<long>(highlight_) + step; i >= 0 && i < static_cast<long>(items.size());
       i += step) {
    if (items[static_cast<size_t>(i)]->isEnabled() &&
        !items[static_cast<size_t>(i)]->isSeparatorItem()) {
      highlight_ = static_cast<size_t>(i);
      return;
    }
  }
}

void TerminalApplication::handleKey(const keyPress& k) {
  // Any key may move the highlight, scroll or close something.
  setNeedsDisplay();
  if (k.key == Key::Interrupt) {
    terminate();
    return;
  }
  if (!alerts_.empty()) {
    if (k.key == Key::Enter || k.key == Key::Escape) alerts_.back()->dismissed = true;
    return;
  }
  if (!windows_.empty()) {
    windowState& w = windows_.back();
    size_t lines = 0;
    if (w.window->contentView && w.window->contentView->documentView)
      lines = screenLines(w.window->contentView->documentView->string).size();
    winsize ws{};
    size_t page = (::ioctl(out_, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 2) ? ws.ws_row - 2u : 22u;
    size_t maxScroll = lines > page ? lines - page : 0;
    switch (k.key) {
      case Key::Up:
        w.scroll = w.scroll > 0 ? w.scroll - 1 : 0;
        break;
      case Key::Down:
        w.scroll = std::min(w.scroll + 1, maxScroll);
        break;
      case Key::PageUp:
        w.scroll = w.scroll > page ? w.scroll - page : 0;
        break;
      case Key::PageDown:
        w.scroll = std::min(w.scroll + page, maxScroll);
        break;
      case Key::Escape:
        windows_.pop_back();
        break;
      case Key::Char:
        if (k.ch == 'q') windows_.pop_back();
        break;
      default:
        break;
    }
    return;
  }
  auto menu = currentMenu();
  if (!menu) return;
  const auto& items = menu->items();
  switch (k.key) {
    case Key::Up:
      moveHighlight(-1);
      break;
    case Key::Down:
      moveHighlight(1);
      break;
    case Key::Enter:
      if (highlight_ < items.size() && items[highlight_]->isEnabled()) {
        auto item = items[highlight_];  // the action may change the menu
        item->perform();
      }
      break;
    case Key::Char:
      for (const auto& item : items) {
        if (item->isEnabled() && item->keyEquivalent() == std::string(1, k.ch)) {
          auto chosen = item;
          chosen->perform();
          break;
        }
      }
      break;
    default:
      break;
  }
}

void TerminalApplication::render() {
  winsize ws{};
  size_t width = 80, height = 24;
  if (::ioctl(out_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    width = ws.ws_col;
    height = ws.ws_row;
  }
  std::vector<std::string> rows;

  if (!windows_.empty()) {
    const windowState& w = windows_.back();
    std::string title = clip(w.window->title, width);
    size_t left = (width - columns(title)) / 2;
    rows.push_back(std::string(kReverse) + pad(std::string(left, ' ') + title, width) + kPlain);
    std::vector<std::string> lines;
    if (w.window->contentView && w.window->contentView->documentView)
      lines = screenLines(w.window->contentView->documentView->string);
    size_t page = height > 2 ? height - 2 : 1;
    for (size_t i = 0; i < page; ++i) {
      size_t index = w.scroll + i;
      rows.push_back(index < lines.size() ? clip(lines[index], width) : std::string());
    }
    std::string hint = "Up/Down/PgUp/PgDn scroll   Esc or q closes   lines " +
                       std::to_string(std::min(w.scroll + 1, lines.size())) + "-" +
                       std::to_string(std::min(w.scroll + page, lines.size())) + " of " +
                       std::to_string(lines.size());
    rows.push_back(std::string(kDim) + clip(hint, width) + kPlain);
  } else {
    std::shared_ptr<StatusItem> item = statusItems_.empty() ? nullptr : statusItems_.front();
    std::string label = " ";
    if (item && item->button())
      label = item->button()->image()
                  ? "[" + item->button()->image()->accessibilityDescription + "]"
                  : item->button()->title();
    rows.push_back(std::string(kReverse) + " " + label + " " + kPlain);
    if (auto menu = currentMenu()) {
      const auto& items = menu->items();
      if (highlight_ >= items.size() || !items[highlight_]->isEnabled() ||
          items[highlight_]->isSeparatorItem()) {
        highlight_ = 0;
        if (!items.empty() && (!items[0]->isEnabled() || items[0]->isSeparatorItem()))
          moveHighlight(1);
      }
      size_t inner = 0;
      for (const auto& mi : items)
        inner = std::max(inner, columns(mi->title()) + (mi->keyEquivalent().empty() ? 0 : 4));
      inner = std::min(std::max<size_t>(inner, 24), width > 4 ? width - 4 : width);
      for (size_t i = 0; i < items.size(); ++i) {
        const auto& mi = items[i];
        if (mi->isSeparatorItem()) {
          rows.push_back("  " + std::string(inner, '-'));
          continue;
        }
        std::string text = mi->title();
        if (!mi->keyEquivalent().empty())
          text = pad(text, inner - mi->keyEquivalent().size()) + mi->keyEquivalent();
        text = pad(clip(text, inner), inner);
        if (!mi->isEnabled())
          rows.push_back(std::string("  ") + kDim + text + kPlain);
        else if (i == highlight_)
          rows.push_back(std::string("> ") + kReverse + text + kPlain);
        else
          rows.push_back("  " + text);
      }
    }
  }

  if (!alerts_.empty()) {
    const Alert& a = alerts_.back()->alert;
    size_t longest = columns(a.messageText);
    for (const auto& l : screenLines(a.informativeText)) longest = std::max(longest, columns(l));
    size_t boxInner = std::min<size_t>(std::max<size_t>(40, longest), width > 8 ? width - 8 : 20);
    std::vector<std::string> body;
    body.push_back(std::string(kBold) + pad(clip(a.messageText, boxInner), boxInner) + kPlain);
    body.push_back(std::string(boxInner, ' '));
    for (const auto& l : wrap(a.informativeText, boxInner)) body.push_back(pad(l, boxInner));
    body.push_back(std::string(boxInner, ' '));
    body.push_back(pad(std::string(boxInner > 6 ? boxInner - 6 : 0, ' ') + "[ OK ]", boxInner));
    std::vector<std::string> box;
    box.push_back("  +" + std::string(boxInner + 2, '-') + "+");
    for (const auto& l : body) box.push_back("  | " + l + " |");
    box.push_back("  +" + std::string(boxInner + 2, '-') + "+");
    size_t top = 2;
    if (rows.size() < top + box.size()) rows.resize(top + box.size());
    for (size_t i = 0; i < box.size(); ++i) rows[top + i] = box[i];
  }

  std::string frame = "\x1b[H";
  for (size_t i = 0; i < rows.size() && i < height; ++i) {
    if (i > 0) frame += "\r\n";
    frame += rows[i];
    frame += "\x1b[K";
  }
  frame += "\x1b[J";
  writeAllFd(out_, frame);
}

}  // namespace macapp

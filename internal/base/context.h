// Cancellation contexts: a tree of stop sources. Cancelling a context cancels
// every context derived from it; work reacts through std::stop_callback on
// token(), so nobody polls a flag.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>

namespace base {

enum class CtxErrc { Canceled = 1, DeadlineExceeded };
const std::error_category& ctxCategory() noexcept;
inline std::error_code make_error_code(CtxErrc e) noexcept { return {int(e), ctxCategory()}; }

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A root context that is never cancelled unless cancel() is called on it.
  static std::shared_ptr<Context> Background();

  // A child that is cancelled with this context (with the parent's reason)
  // and can also be cancelled on its own.
  std::shared_ptr<Context> Child();

  // Cancels this context and its descendants. The first reason wins.
  void Cancel(std::error_code reason = make_error_code(CtxErrc::Canceled));

  bool Cancelled() const noexcept { return source_.stop_requested(); }
  // The reason of the cancellation, or an empty code while running.
  std::error_code Err() const;
  std::stop_token Token() const noexcept { return source_.get_token(); }

  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

 private:
  std::stop_source source_;
  mutable std::mutex errMu_;  // guards err_
  std::error_code err_;
  // Keeps the link to the parent alive as long as this context lives.
  std::shared_ptr<Context> parent_;
  std::optional<std::stop_callback<std::function<void()>>> parentLink_;
};

using ContextPtr = std::shared_ptr<Context>;

}  // namespace base

template <>
struct std::is_error_code_enum<base::CtxErrc> : std::true_type {};

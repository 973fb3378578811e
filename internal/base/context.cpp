#include "base/context.h"

#include <functional>

namespace base {

namespace {
class CtxCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "context"; }
  std::string message(int ev) const override {
    switch (CtxErrc(ev)) {
      case CtxErrc::Canceled:
        return "context canceled";
      case CtxErrc::DeadlineExceeded:
        return "context deadline exceeded";
    }
    return "unknown context error";
  }
};
}  // namespace

const std::error_category& ctxCategory() noexcept {
  static const CtxCategory cat;
  return cat;
}

std::shared_ptr<Context> Context::Background() { return std::make_shared<Context>(); }

std::shared_ptr<Context> Context::Child() {
  auto child = std::make_shared<Context>();
  child->parent_ = shared_from_this();
  std::weak_ptr<Context> weak = child;
  // Runs at once when this context is already cancelled.
  child->parentLink_.emplace(source_.get_token(), std::function<void()>([weak, this] {
                               if (auto c = weak.lock()) c->Cancel(Err());
                             }));
  return child;
}

void Context::Cancel(std::error_code reason) {
  {
    std::scoped_lock lock(errMu_);
    if (!err_) err_ = reason ? reason : make_error_code(CtxErrc::Canceled);
  }
  source_.request_stop();
}

std::error_code Context::Err() const {
  std::scoped_lock lock(errMu_);
  return err_;
}

}  // namespace base

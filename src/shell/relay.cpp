/*
 * Passes Show to the attached window under one lock; several calls before Attach become one Show
 * there, and Detach is final.
 */
#include "shell/shell.h"

namespace velmo::shell {

bool ShowRelay::Show() {
  std::lock_guard lk(mu_);
  if (detached_) return false;
  if (target_) return target_->Show();
  pending_ = true;
  return true;
}

void ShowRelay::Attach(Control* c) {
  std::lock_guard lk(mu_);
  target_ = c;
  if (c && pending_) c->Show();
  pending_ = false;
}

void ShowRelay::Detach() {
  std::lock_guard lk(mu_);
  target_ = nullptr;
  detached_ = true;
}

}  // namespace velmo::shell

#include "shell/shell.h"

namespace velmo::shell {

void ShowRelay::Show() {
  std::lock_guard lk(mu_);
  if (target_) target_->Show();
  else pending_ = true;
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
}

}  // namespace velmo::shell

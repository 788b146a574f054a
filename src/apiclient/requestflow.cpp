/*
 * Works out what the request's thread should do next from the one call outstanding and whether the
 * request has ended. Completions are judged in Completed and ends are recorded in Finish; neither
 * touches WinHTTP. The first end recorded stays. Nothing here locks, so calls on one object must
 * not overlap.
 */
#include "apiclient/requestflow.h"

namespace velmo::apiclient {

RequestFlow::Call RequestFlow::Start() {
  if (end_ != End::Open || pending_ != Pending::None) return Call::None;
  pending_ = Pending::Send;
  return Call::Send;
}

RequestFlow::Call RequestFlow::Finish(End e) {
  // Until Closed() is called the answer stays Close, so an end that arrives twice cannot leave the
  // handle open.
  if (end_ != End::Open) return closed_ ? Call::None : Call::Close;
  end_ = e;
  pending_ = Pending::None;
  return Call::Close;
}

// A completion counts only for the call that waits for it; any other (a
// late one, or one after the end) is dropped.
RequestFlow::Call RequestFlow::Completed(Pending which, Call next) {
  if (end_ != End::Open) return closed_ ? Call::None : Call::Close;
  if (pending_ != which) return Call::Wait;
  switch (next) {
    case Call::Receive:
      pending_ = Pending::Receive;
      break;
    case Call::Query:
      pending_ = Pending::Query;
      break;
    case Call::Read:
      pending_ = Pending::Read;
      break;
    default:
      pending_ = Pending::None;
      break;
  }
  return next;
}

RequestFlow::Call RequestFlow::SendComplete() {
  // Tested before Completed moves pending_ on; a stray completion must not make an unsent request
  // look sent.
  if (end_ == End::Open && pending_ == Pending::Send) sending_ = false;
  return Completed(Pending::Send, Call::Receive);
}

RequestFlow::Call RequestFlow::HeadersAvailable() { return Completed(Pending::Receive, Call::Query); }

RequestFlow::Call RequestFlow::DataAvailable(bool any) {
  if (end_ == End::Open && pending_ == Pending::Query && !any) return Finish(End::Answered);
  return Completed(Pending::Query, Call::Read);
}

RequestFlow::Call RequestFlow::ReadComplete(bool more) {
  if (end_ == End::Open && pending_ == Pending::Read && !more) return Finish(End::Answered);
  return Completed(Pending::Read, Call::Query);
}

RequestFlow::Call RequestFlow::Error(std::uint32_t error) {
  if (end_ != End::Open) return closed_ ? Call::None : Call::Close;
  // With no call outstanding, as before Start, the error belongs to nothing and is dropped.
  if (pending_ == Pending::None) return Call::Wait;
  error_ = error;
  return Finish(End::Failed);
}

RequestFlow::Call RequestFlow::Deadline() { return Finish(End::TimedOut); }

RequestFlow::Call RequestFlow::Cancelled() { return Finish(End::Cancelled); }

}  // namespace velmo::apiclient

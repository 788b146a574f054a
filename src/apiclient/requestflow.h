// The course of one asynchronous WinHTTP request, kept apart from WinHTTP so
// that every order of its completions can be tried in a table.
//
// The request's own thread makes every call on the request handle, closing
// included: it sends, waits for the status callback's next completion, makes
// the next call, and so on until the answer is read or the request ends.
// The deadline and the context's end only wake that thread, which then
// closes the handle after its last call has returned; once closed, whatever
// the callback still reports (the cancelled call's error, a late completion)
// changes nothing, and the request's buffers live on until the handle's
// closing is reported.
#pragma once

#include <cstdint>

namespace velmo::apiclient {

class RequestFlow {
 public:
  // What the request's thread does next.
  enum class Call {
    Send,     // send the request with its body
    Receive,  // ask for the answer's headers
    Query,    // ask how much of the body has arrived
    Read,     // read what has arrived
    Wait,     // nothing: a completion is still due
    Close,    // close the handle: the request has ended (see end())
    None,     // nothing: the handle is closed
  };
  enum class End { Open, Answered, Failed, TimedOut, Cancelled };

  Call Start();
  // The completions, as the status callback reports them. any: some of the
  // body has arrived (none: it has ended); more: the piece read was not
  // empty and the body wants more. A read asks only for what has arrived,
  // so that it never waits itself.
  Call SendComplete();
  Call HeadersAvailable();
  Call DataAvailable(bool any);
  Call ReadComplete(bool more);
  // The call that waits failed (only one is ever outstanding, so the
  // failure is its own whatever call WinHTTP names), or the answer's status
  // could not be read from the headers reported.
  Call Error(std::uint32_t error);
  // The waiting thread woke without a completion.
  Call Deadline();
  Call Cancelled();
  // The thread has closed the handle.
  void Closed() { closed_ = true; }

  End end() const { return end_; }
  std::uint32_t error() const { return error_; }
  // The request had not been sent when it ended: the server has not seen it.
  bool sending() const { return sending_; }

 private:
  enum class Pending { None, Send, Receive, Query, Read };
  Call Finish(End e);
  Call Completed(Pending which, Call next);

  Pending pending_ = Pending::None;
  End end_ = End::Open;
  std::uint32_t error_ = 0;
  bool sending_ = true;
  bool closed_ = false;
};

}  // namespace velmo::apiclient

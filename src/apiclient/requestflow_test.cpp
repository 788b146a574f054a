/*
 * Runs RequestFlow through a table of completion orders, with no network or threads. Each case
 * starts a fresh flow, feeds it the steps through Apply and compares the call returned at each
 * one, then checks the end, the sending flag and the error that remain. The loop plays the
 * request's thread: it reports the handle closed as soon as the flow asks for that, so later steps
 * show what a closed request ignores.
 */
#include "apiclient/requestflow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmo::apiclient {
namespace {

using Call = RequestFlow::Call;
using End = RequestFlow::End;

// One step of a request: a completion the callback reports or a wake-up
// without one, and the call the request's thread makes next.
struct Step {
  enum Kind { Sent, Headers, Arrived, Ended, Piece, Last, SendFailed, ReceiveFailed, HeadersFailed, ReadFailed, Deadline, Cancel };
  Kind kind;
  Call next;
};

// ReceiveFailed and ReadFailed pass the same number on purpose of the flow's rule: Error looks at
// whether a call is outstanding, not at which one failed.
Call Apply(RequestFlow& f, Step::Kind k) {
  switch (k) {
    case Step::Sent: return f.SendComplete();
    case Step::Headers: return f.HeadersAvailable();
    case Step::Arrived: return f.DataAvailable(true);
    case Step::Ended: return f.DataAvailable(false);
    case Step::Piece: return f.ReadComplete(true);
    case Step::Last: return f.ReadComplete(false);
    case Step::SendFailed: return f.Error(12029);
    case Step::ReceiveFailed: return f.Error(12030);
    case Step::HeadersFailed: return f.Error(12150);
    case Step::ReadFailed: return f.Error(12030);
    case Step::Deadline: return f.Deadline();
    case Step::Cancel: return f.Cancelled();
  }
  return Call::None;
}

TEST(RequestFlow, EachOrderOfCompletionsEndsOnceAndDropsWhatComesLate) {
  struct Case {
    std::string name;
    std::vector<Step> steps;  // applied after Start, which sends
    End end;
    // Expected to stay true only where the end comes before any Sent step.
    bool sending;
    std::uint32_t error;
  };
  // In "out of turn", Start leaves the send outstanding, so the first four steps get Wait. Sent
  // moves on to Receive, and a second Sent gets Wait. Ended then also gets Wait, since no query is
  // outstanding; after Headers the same step gives Close.
  const std::vector<Case> cases = {
      {"answered to the body's end",
       {{Step::Sent, Call::Receive}, {Step::Headers, Call::Query}, {Step::Arrived, Call::Read}, {Step::Piece, Call::Query},
        {Step::Arrived, Call::Read}, {Step::Piece, Call::Query}, {Step::Ended, Call::Close}},
       End::Answered, false, 0},
      {"answered up to the body's limit",
       {{Step::Sent, Call::Receive}, {Step::Headers, Call::Query}, {Step::Arrived, Call::Read}, {Step::Last, Call::Close}},
       End::Answered, false, 0},
      {"no connection", {{Step::SendFailed, Call::Close}}, End::Failed, true, 12029},
      {"reset before the headers",
       {{Step::Sent, Call::Receive}, {Step::ReceiveFailed, Call::Close}},
       End::Failed, false, 12030},
      {"the status cannot be read",
       {{Step::Sent, Call::Receive}, {Step::Headers, Call::Query}, {Step::HeadersFailed, Call::Close}},
       End::Failed, false, 12150},
      {"the deadline while connecting", {{Step::Deadline, Call::Close}}, End::TimedOut, true, 0},
      {"the deadline while waiting for the answer",
       {{Step::Sent, Call::Receive}, {Step::Deadline, Call::Close}},
       End::TimedOut, false, 0},
      {"cancelled while reading",
       {{Step::Sent, Call::Receive}, {Step::Headers, Call::Query}, {Step::Arrived, Call::Read}, {Step::Cancel, Call::Close}},
       End::Cancelled, false, 0},
      // A completion that races the wake-up and every error of the closed
      // call change nothing; the first end stays.
      {"late completions after the deadline",
       {{Step::Sent, Call::Receive}, {Step::Deadline, Call::Close}, {Step::Headers, Call::None},
        {Step::ReceiveFailed, Call::None}, {Step::Cancel, Call::None}},
       End::TimedOut, false, 0},
      {"the cancelled read's error",
       {{Step::Sent, Call::Receive}, {Step::Headers, Call::Query}, {Step::Arrived, Call::Read}, {Step::Cancel, Call::Close},
        {Step::ReadFailed, Call::None}, {Step::Last, Call::None}},
       End::Cancelled, false, 0},
      // Completions of calls that were not made are not taken for the one
      // that waits.
      {"out of turn",
       {{Step::Headers, Call::Wait}, {Step::Arrived, Call::Wait}, {Step::Piece, Call::Wait}, {Step::Last, Call::Wait},
        {Step::Sent, Call::Receive}, {Step::Sent, Call::Wait}, {Step::Ended, Call::Wait}, {Step::Headers, Call::Query},
        {Step::Piece, Call::Wait}, {Step::Ended, Call::Close}},
       End::Answered, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestFlow f;
    // Without a start no call is outstanding and each completion would get Wait, so the test stops
    // here.
    ASSERT_EQ(f.Start(), Call::Send);
    EXPECT_EQ(f.end(), End::Open);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      Call got = Apply(f, c.steps[i].kind);
      // The casts make a mismatch print as plain numbers.
      EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.steps[i].next)) << "step " << i;
      // From here on the flow answers None; without this call the late steps would get Close
      // again.
      if (got == Call::Close) f.Closed();
    }
    EXPECT_EQ(f.end(), c.end);
    EXPECT_EQ(f.sending(), c.sending);
    EXPECT_EQ(f.error(), c.error);
    // Finish has reset pending_, so only the recorded end keeps a finished flow from sending
    // again.
    EXPECT_EQ(f.Start(), Call::None);
  }
}

}  // namespace
}  // namespace velmo::apiclient

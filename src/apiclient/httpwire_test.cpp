/*
 * Tests the wire code on strings in memory, without a connection. The reader is fed the same
 * answers whole and in small pieces, since its result must not depend on where the input is cut;
 * fixed tables cover each framing and each kind of refusal, and a random round trip covers chunk
 * and piece borders. The request builder is compared byte for byte with the expected text, then
 * given parts that would break the framing. The body keeper is checked by what it keeps, what it
 * hands on and when it stops.
 */
#include "apiclient/httpwire.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "base/strings.h"

namespace velmo::apiclient {
namespace {

// What a reader showed after its last call; body also holds what was decoded before an error.
struct Read {
  Result<void> result;
  int status = 0;
  std::string body;
  bool done = false;
};

// Feeds wire in pieces of step bytes (0: all at once), then ends the
// connection when end is set.
Read ReadAnswer(std::string_view wire, std::size_t step, bool end = true, bool head_request = false) {
  AnswerReader r(head_request);
  Read out;
  out.result = Ok();
  // For an empty wire and step 0, n is 0, but the loop below doesn't run, so it can't spin.
  std::size_t n = step ? step : wire.size();
  // Stops at the first error, so out.result keeps that error. substr shortens the last piece to
  // what is left.
  for (std::size_t at = 0; at < wire.size() && out.result; at += n)
    out.result = r.Feed(wire.substr(at, n), out.body);
  // End is asked only after clean feeding; otherwise its own verdict would replace Feed's error.
  if (out.result && end) out.result = r.End();
  out.status = r.Status();
  out.done = r.Done();
  return out;
}

TEST(AnswerReader, FramesEveryKindOfBodyInPiecesOfAnySize) {
  const std::string alpha = "abcdefghijklmnopqrstuvwxyz";
  struct Case {
    std::string name, wire;
    int status;
    std::string body;
    // False for the bodies that run to the connection's end: without End the reader can't know
    // they are complete.
    bool done_before_end;  // complete without the connection's end
    bool head_request = false;
  };
  // "NEXT" after a complete answer must not reach the body. In the chunked case 1A is 26, the
  // length of alpha. "HTTP/1.1 200" without a reason is exactly the 12 characters the status line
  // needs at least.
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloNEXT", 200, "hello", true},
      {"chunked", Cat("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=x\r\nhello\r\n1A\r\n", alpha,
                      "\r\n0\r\nX-Trailer: 1\r\n\r\nNEXT"),
       200, "hello" + alpha, true},
      {"chunked wins over length",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n4\r\nwxyz\r\n0\r\n\r\n", 200,
       "wxyz", true},
      {"another coding runs to the end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nzzz", 200, "zzz", false},
      {"to the end", "HTTP/1.0 502 Bad Gateway\r\nServer: x\r\n\r\n<html>bad</html>", 502, "<html>bad</html>", false},
      {"interim answers skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\nLink: x\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno",
       404, "no", true},
      {"no body for 204", "HTTP/1.1 204 No Content\r\n\r\nNEXT", 204, "", true},
      {"no body for 304", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", 304, "", true},
      {"no body for HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", 200, "", true, true},
      {"empty by length", "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", 201, "", true},
      {"bare line feeds and no reason", "HTTP/1.1 200\nContent-Length:2\n\nok", 200, "ok", true},
      {"same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\nok", 200, "ok", true},
  };
  for (const Case& c : cases) {
    // Step 1 puts a cut between all bytes, so within "\r\n\r\n" and within chunk sizes too; 7
    // leaves cuts at uneven places.
    for (std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(Cat(c.name, " step ", step));
      // Reads twice: first without the connection's end, to see whether the framing alone
      // completes the answer, then with it, to check status and body.
      Read before = ReadAnswer(c.wire, step, false, c.head_request);
      ASSERT_TRUE(before.result) << before.result.error().Text();
      EXPECT_EQ(before.done, c.done_before_end);
      Read r = ReadAnswer(c.wire, step, true, c.head_request);
      ASSERT_TRUE(r.result) << r.result.error().Text();
      EXPECT_TRUE(r.done);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.body);
    }
  }
}

// Random bodies in random chunks, read in random pieces: whatever the cuts,
// the body comes out whole and the answer ends with its last chunk.
TEST(AnswerReader, ChunksAndPiecesOfRandomSizes) {
  // A fixed seed, so a failing round comes up again on the next run.
  std::mt19937 gen(7);
  // Gives 0 to n - 1, both included, so n must be at least 1.
  auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen); };
  for (int round = 0; round < 300; ++round) {
    // The length may be 0, and then the wire holds only the last chunk. The bytes take all 256
    // values, so line ends and digits inside the data must not be taken for framing.
    std::string body(below(3000), '\0');
    for (char& c : body) c = static_cast<char>(below(256));
    std::string wire = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size();) {
      // At least 1 byte: a chunk of size 0 would end the body early.
      std::size_t n = std::min(body.size() - at, 1 + below(700));
      char size[32];
      // Upper and lower case hex digits must both be read.
      std::snprintf(size, sizeof size, below(2) ? "%zx" : "%zX", n);
      wire += Cat(size, below(3) == 0 ? ";ext=1" : "", "\r\n", body.substr(at, n), "\r\n");
      at += n;
    }
    wire += "0\r\n\r\n";
    AnswerReader r;
    std::string got;
    for (std::size_t at = 0; at < wire.size();) {
      std::size_t n = std::min(wire.size() - at, 1 + below(64));
      auto fed = r.Feed(std::string_view(wire).substr(at, n), got);
      ASSERT_TRUE(fed) << "round " << round << ": " << fed.error().Text();
      at += n;
    }
    // Done must hold without a call to End, since the zero chunk and the empty line complete the
    // answer.
    ASSERT_TRUE(r.Done()) << "round " << round;
    ASSERT_EQ(got, body) << "round " << round;
  }
}

TEST(AnswerReader, RefusesMalformedAndUnfinishedAnswers) {
  // The value alone fills kMaxHead, so with the status line the header is past the bound although
  // its blank line is there. "header never ends" has no blank line and meets the other check, the
  // one on bytes still waiting.
  const std::string long_header = Cat("HTTP/1.1 200 OK\r\nX: ", std::string(AnswerReader::kMaxHead, 'x'), "\r\n\r\n");
  struct Case {
    std::string name, wire;
  };
  // 4611686018427387904 is 2^62, one more than the largest length taken. The chunk size too big
  // has 17 hex digits, one past the 16 allowed. In "chunk overruns" the reader takes "hel" and
  // then finds "lo" where the chunk's line end should be.
  const Case cases[] = {
      {"nothing", ""},
      {"not http", "SSH-2.0-OpenSSH\r\n\r\n"},
      {"http/2 status", "HTTP/2 200 OK\r\n\r\n"},
      {"status not a number", "HTTP/1.1 2x0 OK\r\n\r\n"},
      {"status too long", "HTTP/1.1 2000 OK\r\n\r\n"},
      {"header without colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n"},
      {"lengths disagree", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok"},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"},
      {"length past 62 bits", "HTTP/1.1 200 OK\r\nContent-Length: 4611686018427387904\r\n\r\n"},
      {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"chunk size too big", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n"},
      {"chunk overruns", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhello\r\n0\r\n\r\n"},
      {"chunk line too long",
       Cat("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;", std::string(AnswerReader::kMaxLine, 'e'))},
      {"header too long", long_header},
      {"header never ends", Cat("HTTP/1.1 200 OK\r\n", std::string(AnswerReader::kMaxHead + 8, 'x'))},
      {"ends in the header", "HTTP/1.1 200 OK\r\nContent-Le"},
      {"ends before the length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello"},
      {"ends before the last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"},
      {"ends in the trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: 1\r\n"},
  };
  for (const Case& c : cases) {
    for (std::size_t step : {std::size_t{0}, std::size_t{1}}) {
      // A reader fed byte by byte searches the whole waiting header again each time, so the long
      // wires would cost time growing with the square of their length.
      if (step == 1 && c.wire.size() > 1000) continue;
      SCOPED_TRACE(Cat(c.name, " step ", step));
      Read r = ReadAnswer(c.wire, step);
      // The error may come from Feed or from End: the wires that merely stop short are fed without
      // complaint and fail only at the end.
      ASSERT_FALSE(r.result);
      EXPECT_EQ(r.result.error().Code(), Errc::Protocol) << r.result.error().Text();
    }
  }
}

TEST(RequestBytes, FramesTheRequestAndRefusesWhatWouldBreakIt) {
  HTTPRequest get;
  get.method = "GET";
  // The caller's Host and Connection must be left out: the expected text below has the host
  // argument and "close" in their place.
  get.headers = {{"Authorization", "Bearer tok"}, {"Host", "elsewhere"}, {"Connection", "keep-alive"}};
  // The target's escapes must come out as they went in: "%2F" isn't decoded and "+" stays a plus.
  auto g = RequestBytes(get, "/v1/games/a%2Fb?email=a%2Bb+c", "svc.example:8443");
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_EQ(*g,
            "GET /v1/games/a%2Fb?email=a%2Bb+c HTTP/1.1\r\nHost: svc.example:8443\r\nAuthorization: Bearer tok\r\n"
            "Connection: close\r\n\r\n");

  HTTPRequest post;
  post.method = "POST";
  post.headers = {{"Content-Type", "application/json"}};
  // Seven bytes, the Content-Length expected below.
  post.body = R"({"k":1})";
  auto p = RequestBytes(post, "/v1/connect", "svc.example");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(*p,
            "POST /v1/connect HTTP/1.1\r\nHost: svc.example\r\nContent-Type: application/json\r\nContent-Length: 7\r\n"
            "Connection: close\r\n\r\n{\"k\":1}");
  post.body.reset();  // a POST without a body still says so
  auto empty = RequestBytes(post, "/v1/disconnect", "svc.example");
  ASSERT_TRUE(empty);
  EXPECT_NE(empty->find("\r\nContent-Length: 0\r\n"), std::string::npos) << *empty;

  struct Bad {
    std::string method, target, host, key, value;
  };
  // Each row breaks one part and leaves the others valid, so a refusal can only come from that
  // part.
  const Bad bad[] = {
      {"GET", "/x", "h", "X-A", "one\r\nX-Injected: 1"},
      {"GET", "/x", "h", "X A", "v"},
      {"GET", "/x", "h", "", "v"},
      {"GE T", "/x", "h", "X", "v"},
      {"GET", "/x y", "h", "X", "v"},
      {"GET", "/x\r\n", "h", "X", "v"},
      {"GET", "/x", "h\r\nX: 1", "X", "v"},
      {"GET", "/x", "", "X", "v"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(Quote(Cat(b.method, "|", b.target, "|", b.host, "|", b.key, "|", b.value)));
    HTTPRequest r;
    r.method = b.method;
    r.headers = {{b.key, b.value}};
    auto out = RequestBytes(r, b.target, b.host);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Code(), Errc::Invalid);
  }
}

TEST(BodyKeeper, KeepsWithinTheLimitsOrHandsToTheSink) {
  const std::string piece(1000, 'o');
  struct Case {
    int status;
    std::size_t limit, error_limit;
    bool sink;
    std::size_t stop_after;  // pieces the sink takes before it wants no more
    // pieces_taken counts the calls to Take, the one that returned false included.
    std::size_t kept, sunk, pieces_taken;
    bool cut;
  };
  // With pieces of 1000, a limit of 2500 keeps 2500 and stops at the third, while 3000 is filled
  // exactly and isn't a cut. A limit of 0 is cut by the first piece. For 502 and 404 error_limit
  // rules: 1500 is passed in the second piece.
  const Case cases[] = {
      {200, 2500, 10, false, 0, 2500, 0, 3, true},
      {200, 3000, 10, false, 0, 3000, 0, 3, false},
      {502, 1 << 20, 1500, false, 0, 1500, 0, 2, true},
      {200, 0, 0, false, 0, 0, 0, 1, true},
      {200, 1 << 20, 10, true, SIZE_MAX, 0, 3000, 3, false},
      {200, 2500, 10, true, SIZE_MAX, 0, 2500, 3, true},
      {200, 1 << 20, 10, true, 2, 0, 2000, 2, true},
      {404, 1 << 20, 1500, true, SIZE_MAX, 1500, 0, 2, true},  // only a 200 goes to the sink
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Cat(c.status, " ", c.limit, " ", c.error_limit, " ", c.sink, " ", c.stop_after));
    HTTPRequest req;
    req.limit = c.limit;
    req.error_limit = c.error_limit;
    std::string sunk;
    std::size_t calls = 0;
    if (c.sink)
      req.sink = [&](std::string_view p) {
        sunk += p;
        // Returns false on call number stop_after: with 2 the second piece is still added to sunk,
        // giving 2000, and reading ends there. SIZE_MAX never stops it.
        return ++calls < c.stop_after;
      };
    HTTPResponse resp;
    // Must come before the keeper is built, as its constructor reads the status.
    resp.status = c.status;
    BodyKeeper keep(req, resp);
    std::size_t taken = 0;
    for (int i = 0; i < 3; ++i) {
      // Counted before Take, so the piece that ends the reading is included.
      ++taken;
      if (!keep.Take(piece)) break;
    }
    EXPECT_EQ(resp.body.size(), c.kept);
    EXPECT_EQ(sunk.size(), c.sunk);
    EXPECT_EQ(taken, c.pieces_taken);
    EXPECT_EQ(resp.cut, c.cut);
  }
}

}  // namespace
}  // namespace velmo::apiclient

/*
 * Exercises the STUN client in three layers: request bytes, ParseResponse on hand-built messages,
 * and Query against a scripted FakeConn, with a final run over real loopback sockets. The parser
 * tables compare exact values and error texts. The Query tests look at the result and also at what
 * FakeConn recorded, namely the requests sent and the deadlines set. Scripted replies take their
 * transaction ID from the recorded request, because Query draws a new one for each attempt and
 * ignores IDs it did not send.
 */
#include "stun/stun.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "stun/fake_server_for_test.h"

namespace cwent::stun {
namespace {

using testing::AddrValue;
using testing::AP;
using testing::Attr;
using testing::Concat;
using testing::FakeConn;
using testing::IdOf;
using testing::Message;
using testing::XorSuccess;

// Fixed so that expected bytes can be written out. In the Query table it also plays an ID that
// belongs to no request.
const TxID kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

TEST(TxIDTest, RequestCarriesAFreshIdAndNoAttributes) {
  std::set<TxID> seen;
  for (int i = 0; i < 32; ++i) seen.insert(*NewTxID());
  EXPECT_EQ(seen.size(), 32u);

  auto req = BindingRequest(kId);
  // Type 0x0001, length 0, the cookie in bytes 4 to 7, then the ID from byte 8.
  const std::array<uint8_t, 20> want = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2,
                                        3,    4,    5,    6,    7,    8,    9,    10,   11, 12};
  EXPECT_EQ(req, want);
}

TEST(ParseResponseTest, AddressAttributes) {
  const AddrPort v4 = AP("203.0.113.7", 40001);
  const AddrPort other = AP("198.51.100.1", 5000);
  const AddrPort v6 = AP("2001:db8::1:2", 3478);
  struct Case {
    const char* name;
    std::vector<uint8_t> attrs;
    AddrPort want;
    bool xored;
  };
  // The late attribute {0, 9} is too short to decode, so its row passes only if a filled slot
  // skips decoding. In the last row the 5-byte value is followed by three 0xff pad bytes, and the
  // empty attribute advances the walk by its 4-byte header alone.
  const Case cases[] = {
      {"xor v4", Attr(kAttrXorMappedAddress, AddrValue(v4, true, kId)), v4, true},
      {"plain v4", Attr(kAttrMappedAddress, AddrValue(v4, false, kId)), v4, false},
      {"xor v6 masked with cookie and id", Attr(kAttrXorMappedAddress, AddrValue(v6, true, kId)), v6, true},
      {"both: xor wins even when second",
       Concat({Attr(kAttrMappedAddress, AddrValue(other, false, kId)), Attr(kAttrXorMappedAddress, AddrValue(v4, true, kId))}),
       v4, true},
      {"first xor kept, later one not even decoded",
       Concat({Attr(kAttrXorMappedAddress, AddrValue(v4, true, kId)), Attr(kAttrXorMappedAddress, {0, 9})}), v4, true},
      {"unknown attributes and odd padding skipped",
       Concat({Attr(0x8022, {'a', 'b', 'c', 'd', 'e'}, 0xff), Attr(0x0006, {}),
               Attr(kAttrMappedAddress, AddrValue(v4, false, kId))}),
       v4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BindingResponse r;
    base::Error err = ParseResponse(Message(kBindingSuccess, kId, c.attrs), &r);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(r.ID, kId);
    EXPECT_EQ(r.Mapped, c.want) << r.Mapped.String();
    EXPECT_EQ(r.XOR, c.xored);
  }
}

TEST(ParseResponseTest, XorUsesTheCookieForIPv4AndTheIdForIPv6) {
  // 203.0.113.7 is cb 00 71 07; masked with 21 12 a4 42: ea 12 d5 45. Port
  // 40001 (0x9c41) ^ 0x2112 = 0xbd53.
  BindingResponse r;
  ASSERT_TRUE(ParseResponse(Message(kBindingSuccess, kId, Attr(kAttrXorMappedAddress, {0, 1, 0xbd, 0x53, 0xea, 0x12, 0xd5, 0x45})), &r).ok());
  EXPECT_EQ(r.Mapped.String(), "203.0.113.7:40001");
  // An all-zero IPv6 value unmasks to the key itself.
  std::vector<uint8_t> v6 = {0, 2, 0x21, 0x13};
  // Grows the value to its full 20 bytes, 4 before the address and 16 zero address bytes. The port
  // 0x2113 unmasks to 1, which avoids the refusal of port 0.
  v6.resize(20, 0);
  ASSERT_TRUE(ParseResponse(Message(kBindingSuccess, kId, Attr(kAttrXorMappedAddress, v6)), &r).ok());
  EXPECT_EQ(r.Mapped.String(), "[2112:a442:102:304:506:708:90a:b0c]:1");
}

TEST(ParseResponseTest, NoMappedAddressStillGivesTheId) {
  BindingResponse r;
  // An unknown but well-formed attribute is walked over, leaving both address slots empty. That is
  // a different outcome from a malformed message, and Query treats the two differently.
  base::Error err = ParseResponse(Message(kBindingSuccess, kId, Attr(0x8028, {0, 0, 0, 0})), &r);
  EXPECT_TRUE(err.Is(kErrNoMappedAddress));
  EXPECT_FALSE(err.Is(kErrMalformed));
  EXPECT_EQ(err.message(), "stun: response has no mapped address");
  EXPECT_EQ(r.ID, kId);
}

TEST(ParseResponseTest, ErrorResponses) {
  struct Case {
    const char* name;
    std::vector<uint8_t> attrs;
    int code;
    std::string reason;
  };
  // Class 5 and number 0 give code 500. The 80 letters after it exceed the 64-character bound, so
  // the kept text is two whole alphabets and the first 12 letters, ending in "l".
  std::vector<uint8_t> long_reason = {0, 0, 5, 0};
  for (int i = 0; i < 80; ++i) long_reason.push_back(static_cast<uint8_t>('a' + i % 26));
  // In the first row 0xfc keeps only its low three bits, 4, hence 420. The newline, 0x01 and 0x80
  // vanish from the middle of the word, and the outer spaces are trimmed. A response without
  // ERROR-CODE is still a server error, with code 0, and not a malformed message.
  const Case cases[] = {
      {"class 4 number 20, control characters dropped",
       Attr(kAttrErrorCode, {0xff, 0xff, 0xfc, 20, ' ', 'U', 'n', '\n', 'k', 0x01, 'n', 'o', 'w', 'n', 0x80, ' '}), 420,
       "Unknown"},
      {"no ERROR-CODE", {}, 0, ""},
      {"code 0 counts as unset",
       Concat({Attr(kAttrErrorCode, {0, 0, 0, 0, 'x'}), Attr(kAttrErrorCode, {0, 0, 3, 0, 'T', 'r', 'y'})}), 300,
       "Try"},
      {"first code kept", Concat({Attr(kAttrErrorCode, {0, 0, 5, 0}), Attr(kAttrErrorCode, {0, 0, 4, 1})}), 500, ""},
      {"reason clipped to 64", Attr(kAttrErrorCode, long_reason), 500,
       "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijkl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BindingResponse r;
    base::Error err = ParseResponse(Message(kBindingError, kId, c.attrs), &r);
    const ServerError* se = err.As<ServerError>();
    // Stops the test here when the payload is absent, because se is dereferenced below.
    ASSERT_NE(se, nullptr) << err.message();
    EXPECT_FALSE(err.Is(kErrMalformed));
    EXPECT_EQ(se->Code, c.code);
    EXPECT_EQ(se->Reason, c.reason);
    // With an empty reason the message keeps the space after the code, and the same format string
    // here reproduces it.
    EXPECT_EQ(err.message(), base::Sprintf("stun: server error %d %s", c.code, c.reason));
    EXPECT_EQ(r.ID, kId);
  }
}

TEST(ParseResponseTest, MalformedMessages) {
  auto ok = XorSuccess(kId, AP("203.0.113.7", 40001));
  // 1481 attribute bytes plus the 20-byte header make 1501. The length field agrees with that
  // size, so only the size limit can refuse the message.
  auto big = Message(kBindingSuccess, kId, std::vector<uint8_t>(1481));
  ASSERT_EQ(big.size(), 1501u);
  // Built without masking, so the raw port stays 0x2112; sent below as an XOR attribute, it
  // unmasks to 0.
  auto xor_port0 = AddrValue(AP("203.0.113.7", 0x2112), false, kId);  // 0x2112 ^ 0x2112 = 0
  auto no_cookie = ok;
  // Changes the last cookie byte from 0x42 to 0x43; the size and length field stay valid, so the
  // cookie check is the one reached.
  no_cookie[7] = 0x43;
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    std::string detail;
  };
  // Each row passes the checks that come before the one it aims at. Length 9 rounds up to 12 with
  // 11 bytes left, and length 5 rounds up to 8 with 5 left, so both overrun through their padding.
  // The 3-byte address value is padded to 4 on the wire, yet the error reports 3, as the reader is
  // given the unpadded value. The row with a good XOR address shows that one bad address attribute
  // refuses the entire message.
  const Case cases[] = {
      {"over 1500 bytes", big, "1501 bytes exceeds the 1500-byte limit"},
      {"shorter than the header", std::vector<uint8_t>(ok.begin(), ok.begin() + 19), "19 bytes is shorter than the header"},
      {"length field off by 4", Message(kBindingSuccess, kId, {0, 0, 0, 0}, 8), "length field says 8 bytes, datagram has 4"},
      {"no magic cookie", no_cookie, "no magic cookie"},
      {"a request", Message(kBindingRequest, kId, {}), "type 0x0001 is not a Binding response"},
      {"an indication", Message(0x0011, kId, {}), "type 0x0011 is not a Binding response"},
      {"truncated attribute header", Message(kBindingSuccess, kId, Concat({Attr(0x8022, {1, 2, 3, 4}), {0, 1}})),
       "truncated attribute header"},
      {"attribute overruns", Message(kBindingSuccess, kId, {0x00, 0x20, 0x00, 0x09, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}),
       "attribute 0x0020 length 9 overruns the message"},
      {"padding overruns", Message(kBindingSuccess, kId, {0x80, 0x22, 0x00, 0x05, 'a', 'b', 'c', 'd', 'e'}),
       "attribute 0x8022 length 5 overruns the message"},
      {"address attribute too short", Message(kBindingSuccess, kId, Attr(kAttrMappedAddress, {0, 1, 0})),
       "address attribute of 3 bytes"},
      {"IPv4 value too long", Message(kBindingSuccess, kId, Attr(kAttrXorMappedAddress, {0, 1, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8})),
       "IPv4 address attribute of 12 bytes"},
      {"IPv6 value too short", Message(kBindingSuccess, kId, Attr(kAttrMappedAddress, {0, 2, 0, 1, 1, 2, 3, 4})),
       "IPv6 address attribute of 8 bytes"},
      {"unknown family", Message(kBindingSuccess, kId, Attr(kAttrMappedAddress, {0, 3, 0, 1, 1, 2, 3, 4})),
       "address family 0x03"},
      {"xor port 0", Message(kBindingSuccess, kId, Attr(kAttrXorMappedAddress, xor_port0)), "mapped port 0"},
      {"plain port 0", Message(kBindingSuccess, kId, Attr(kAttrMappedAddress, {0, 1, 0, 0, 1, 2, 3, 4})), "mapped port 0"},
      {"bad mapped address beside a good xor one",
       Message(kBindingSuccess, kId,
               Concat({Attr(kAttrXorMappedAddress, AddrValue(AP("203.0.113.7", 1), true, kId)), Attr(kAttrMappedAddress, {0, 1})})),
       "address attribute of 2 bytes"},
      {"short ERROR-CODE", Message(kBindingError, kId, Attr(kAttrErrorCode, {0, 0, 4})), "ERROR-CODE of 3 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BindingResponse r;
    base::Error err = ParseResponse(c.msg, &r);
    EXPECT_TRUE(err.Is(kErrMalformed)) << err.message();
    // The full text is compared because every row shares the same sentinel; the detail proves
    // which check fired.
    EXPECT_EQ(err.message(), "stun: malformed message: " + c.detail);
  }
}

// A responder that answers request number `index` (0-based) with `reply`.
FakeConn::Responder AnswerOn(int index, std::function<FakeConn::Datagram(const FakeConn::Sent&)> reply) {
  // Captured by value, since the responder is called long after AnswerOn has returned.
  return [index, reply](const FakeConn::Sent& req, int i) -> std::vector<FakeConn::Datagram> {
    if (i != index) return {};
    return {reply(req)};
  };
}

const AddrPort kServer = AP("192.0.2.1", 3478);
const AddrPort kMapped = AP("203.0.113.7", 40001);

TEST(QueryTest, AnswersAndWhatIsIgnored) {
  struct Case {
    const char* name;
    FakeConn::Responder responder;
    int retries;
    int want_sent;
    bool want_ok;
  };
  // Echoes the ID of the request being answered, without which Query would drop the reply as
  // unknown.
  auto good = [](const FakeConn::Sent& req) { return FakeConn::Datagram{kServer, XorSuccess(IdOf(req.bytes), kMapped)}; };
  // Where the datagram is ignored, want_sent is retries + 1, since each attempt runs to its
  // timeout. For the reply from port 3479 that means 2 requests with 1 retry.
  const Case cases[] = {
      {"first answer", AnswerOn(0, good), 2, 1, true},
      {"from another port of the server",
       AnswerOn(0, [](const FakeConn::Sent& req) {
         // Same address but port 3479 instead of 3478: the sender must match in both parts.
         return FakeConn::Datagram{AP("192.0.2.1", 3479), XorSuccess(IdOf(req.bytes), kMapped)};
       }),
       1, 2, false},
      {"from another address",
       AnswerOn(0, [](const FakeConn::Sent& req) {
         return FakeConn::Datagram{AP("192.0.2.2", 3478), XorSuccess(IdOf(req.bytes), kMapped)};
       }),
       0, 1, false},
      {"unknown transaction",
       AnswerOn(0, [](const FakeConn::Sent&) { return FakeConn::Datagram{kServer, XorSuccess(kId, kMapped)}; }), 0, 1,
       false},
      {"malformed: length off by 4",
       AnswerOn(0, [](const FakeConn::Sent& req) {
         auto m = XorSuccess(IdOf(req.bytes), kMapped);
         // Byte 3 is the low half of the length field. It goes from 12, one IPv4 address
         // attribute, to 16, while 12 attribute bytes remain.
         m[3] += 4;
         return FakeConn::Datagram{kServer, m};
       }),
       0, 1, false},
      {"malformed: 1501 bytes",
       AnswerOn(0, [](const FakeConn::Sent& req) {
         auto m = XorSuccess(IdOf(req.bytes), kMapped);
         // Appends zeros and leaves the length field alone; the size limit is checked before the
         // length, so it is what refuses this datagram.
         m.resize(1501);
         return FakeConn::Datagram{kServer, m};
       }),
       0, 1, false},
      {"malformed: mapped port 0",
       AnswerOn(0, [](const FakeConn::Sent& req) {
         // The helper masks port 0 to 0x2112 on the wire, and the parser turns it back into 0 and
         // refuses it.
         return FakeConn::Datagram{kServer, XorSuccess(IdOf(req.bytes), AP("203.0.113.7", 0))};
       }),
       0, 1, false},
      {"ignored datagram then the answer on the retry",
       [good](const FakeConn::Sent& req, int i) -> std::vector<FakeConn::Datagram> {
         // Port 9 is not the server's, so attempt 0 times out and the second request gets the good
         // answer: 2 sent, although 2 retries would allow 3.
         if (i == 0) return {FakeConn::Datagram{AP("192.0.2.1", 9), XorSuccess(IdOf(req.bytes), kMapped)}};
         return {good(req)};
       },
       2, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Idle keeps its default here, so a read with an empty queue times out at once and the ignored
    // rows do not wait.
    FakeConn conn(c.responder);
    QueryResult r = Query(conn, kServer, base::Duration::Milliseconds(20), c.retries);
    EXPECT_EQ(static_cast<int>(conn.sent.size()), c.want_sent);
    if (c.want_ok) {
      EXPECT_TRUE(r.Err.ok()) << r.Err.message();
      EXPECT_EQ(r.Mapped, kMapped);
    } else {
      EXPECT_TRUE(r.Err.Is(kErrNoResponse)) << r.Err.message();
    }
    for (const auto& s : conn.sent) EXPECT_EQ(s.to, kServer);
    // Guards the back() below, which is undefined on an empty vector.
    ASSERT_FALSE(conn.deadlines.empty());
    // The last recorded call must be the one that clears the deadline, which Query makes as it
    // returns.
    EXPECT_FALSE(conn.deadlines.back().has_value()) << "deadline left set";
  }
}

TEST(QueryTest, SilentServerGetsRetriesPlusOneRequests) {
  FakeConn conn;
  conn.idle = base::Duration::Milliseconds(100);  // each read waits out its attempt
  auto start = base::Monotonic::Now();
  QueryResult r = Query(conn, kServer, base::Duration::Milliseconds(100), 2);
  // Three attempts of 100 ms each, one after the other.
  EXPECT_GE(base::Monotonic::Now().Since(start), base::Duration::Milliseconds(300));
  EXPECT_TRUE(r.Err.Is(kErrNoResponse));
  EXPECT_EQ(r.Err.message(), "stun: no response from 192.0.2.1:3478 after 3 attempt(s) of 100ms");
  ASSERT_EQ(conn.sent.size(), 3u);
  std::set<TxID> ids;
  for (const auto& s : conn.sent) {
    EXPECT_EQ(s.bytes.size(), 20u);
    ids.insert(IdOf(s.bytes));
  }
  // Each attempt must draw a new ID; resending the first request would leave a single entry in the
  // set.
  EXPECT_EQ(ids.size(), 3u);
}

TEST(QueryTest, DefaultsForTimeoutAndRetries) {
  FakeConn conn;
  auto before = base::Monotonic::Now();
  // A zero timeout selects the 1.5 s default and -3 retries become 0, so one request goes out.
  // FakeConn times out at once, so the test does not wait for the default.
  QueryResult r = Query(conn, kServer, base::Duration(), -3);
  const base::Duration took = base::Monotonic::Now().Since(before);
  EXPECT_EQ(conn.sent.size(), 1u);
  EXPECT_EQ(r.Err.message(), "stun: no response from 192.0.2.1:3478 after 1 attempt(s) of 1.5s");
  ASSERT_GE(conn.deadlines.size(), 1u);
  ASSERT_TRUE(conn.deadlines[0].has_value());
  base::Duration d = conn.deadlines[0]->Since(before);
  // Set 1.5 s ahead at some moment of the call.
  EXPECT_GE(d, base::Duration::Milliseconds(1500));
  // The send time lies between before and before + took, so the deadline cannot be later than
  // this.
  EXPECT_LE(d, base::Duration::Milliseconds(1500) + took);
}

TEST(QueryTest, LateAnswerToTheFirstAttemptCountsFromItsSend) {
  // Deliver the answer to request 0 only once request 1 went out.
  FakeConn late([&late](const FakeConn::Sent&, int i) -> std::vector<FakeConn::Datagram> {
    // The lambda refers to the connection it is passed to. That works because it runs only inside
    // WriteTo, after construction, and request 0 is already in sent when index 1 is answered.
    if (i != 1) return {};
    return {FakeConn::Datagram{kServer, XorSuccess(IdOf(late.sent[0].bytes), kMapped)}};
  });
  // Makes the first read last as long as the first attempt, so the late answer has at least 80 ms
  // behind it.
  late.idle = base::Duration::Milliseconds(80);
  QueryResult r = Query(late, kServer, base::Duration::Milliseconds(80), 2);
  ASSERT_TRUE(r.Err.ok()) << r.Err.message();
  EXPECT_EQ(late.sent.size(), 2u);
  EXPECT_EQ(r.Mapped, kMapped);
  // Timed from the second send, the RTT would be close to zero, as the answer is queued during
  // that send.
  EXPECT_GE(r.RTT, base::Duration::Milliseconds(80));
}

TEST(QueryTest, FailuresThatEndTheQuery) {
  // Takes a plain function pointer, so the makers passed in must not capture anything; the
  // transaction ID is their only input.
  auto reply = [](std::vector<uint8_t> (*make)(const TxID&)) {
    return AnswerOn(0, [make](const FakeConn::Sent& req) { return FakeConn::Datagram{kServer, make(IdOf(req.bytes))}; });
  };
  {
    SCOPED_TRACE("server error, not retried");
    FakeConn conn(reply([](const TxID& id) {
      return Message(kBindingError, id, Attr(kAttrErrorCode, {0, 0, 4, 20, 'B', 'a', 'd'}));
    }));
    QueryResult r = Query(conn, kServer, base::Duration::Milliseconds(20), 2);
    // Two retries were allowed, but a matched error response is final.
    EXPECT_EQ(conn.sent.size(), 1u);
    ASSERT_NE(r.Err.As<ServerError>(), nullptr);
    EXPECT_EQ(r.Err.message(), "stun: server error 420 Bad");
    // The RTT comes with the error because the request was matched before the error was returned.
    EXPECT_GT(r.RTT, base::Duration());
    EXPECT_FALSE(conn.deadlines.back().has_value());
  }
  {
    SCOPED_TRACE("no mapped address, not retried");
    FakeConn conn(reply([](const TxID& id) { return Message(kBindingSuccess, id, {}); }));
    QueryResult r = Query(conn, kServer, base::Duration::Milliseconds(20), 2);
    EXPECT_EQ(conn.sent.size(), 1u);
    // The empty success response matches its request, so it ends the query instead of being
    // skipped like a malformed one.
    EXPECT_TRUE(r.Err.Is(kErrNoMappedAddress));
  }
  {
    SCOPED_TRACE("send failure");
    FakeConn conn;
    conn.send_error = base::Error::New("sendto: network is unreachable");
    QueryResult r = Query(conn, kServer, base::Duration::Milliseconds(20), 2);
    EXPECT_EQ(r.Err.message(), "stun: send to 192.0.2.1:3478: sendto: network is unreachable");
    // The cause stays reachable through the added prefix, so callers can still test for the
    // socket's own error.
    EXPECT_TRUE(r.Err.Is(conn.send_error));
  }
  {
    SCOPED_TRACE("read failure");
    FakeConn conn;
    conn.read_error = base::Error::New("recvfrom: bad file descriptor");
    QueryResult r = Query(conn, kServer, base::Duration::Milliseconds(20), 2);
    EXPECT_EQ(r.Err.message(), "stun: read: recvfrom: bad file descriptor");
    // Only a timeout moves on to the next attempt; any other read error ends the query at once.
    EXPECT_EQ(conn.sent.size(), 1u);
    EXPECT_FALSE(conn.deadlines.back().has_value());
  }
}

TEST(QueryTest, IPv4MappedServerAddressIsTakenAsIPv4) {
  FakeConn conn(AnswerOn(0, [](const FakeConn::Sent& req) {
    return FakeConn::Datagram{kServer, XorSuccess(IdOf(req.bytes), kMapped)};
  }));
  // The server is given in mapped form while the reply comes from the plain IPv4 address. Success
  // shows that both sides are unmapped before they are compared, and the recorded destination
  // below is the plain form too.
  QueryResult r = Query(conn, AP("::ffff:192.0.2.1", 3478), base::Duration::Milliseconds(20), 0);
  ASSERT_TRUE(r.Err.ok()) << r.Err.message();
  EXPECT_EQ(conn.sent[0].to, kServer);
}

// Over the real socket seam on loopback: a responder socket answers once.
TEST(QueryTest, OverLoopbackUdp) {
  auto client = platform::OpenUdp4(0);
  auto server = platform::OpenUdp4(0);
  ASSERT_TRUE(client.ok()) << client.error().message();
  ASSERT_TRUE(server.ok()) << server.error().message();
  // The port is not fixed in the test, so it is read back from the open socket.
  uint16_t server_port = (*server)->LocalPort();
  std::thread responder([&] {
    std::vector<uint8_t> buf(2048);
    // The deadline bounds the thread, so the join below returns even when no request arrives.
    auto got = (*server)->ReceiveFrom(buf, base::Monotonic::Now().Add(base::Duration::Seconds(5)));
    if (!got.ok()) return;
    // Cuts the buffer to the bytes received; IdOf then reads bytes 8 to 19 of the request.
    buf.resize(got->size);
    // Reports the sender as the server sees it. On loopback nothing rewrites the source, so the
    // mapping must equal the client's own port.
    auto reply = XorSuccess(IdOf(buf), AddrPort{IPAddr::V4(got->ip), got->port});
    (*server)->SendTo(reply, got->ip, got->port);
  });
  UdpPacketConn conn(client->get());
  const AddrPort to{IPAddr::V4(base::IPv4Addr::FromOctets(127, 0, 0, 1)), server_port};
  QueryResult r = Query(conn, to, base::Duration::Seconds(2), 0);
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable would end the process.
  responder.join();
  ASSERT_TRUE(r.Err.ok()) << r.Err.message();
  EXPECT_EQ(r.Mapped.String(), base::Sprintf("127.0.0.1:%d", (*client)->LocalPort()));

  // Nobody answers now: the deadline ends the only attempt.
  auto start = base::Monotonic::Now();
  // Reuses the same connection, whose earlier deadline was cleared when the first query returned.
  // The server socket is still open, but nothing reads from it or replies.
  r = Query(conn, to, base::Duration::Milliseconds(100), 0);
  EXPECT_TRUE(r.Err.Is(kErrNoResponse)) << r.Err.message();
  EXPECT_GE(base::Monotonic::Now().Since(start), base::Duration::Milliseconds(100));
}

}  // namespace
}  // namespace cwent::stun

// What someone on the way between quillstar and the real agent can do to
// the frames (copy, alter, replace, reflect them), and the key of each
// connection.
#include <boost/json/parse.hpp>
#include <set>

#include "fixture.h"

namespace clienttest {
namespace {

// A loopback relay that changes one of the agent's frames on the way to
// the client, as someone in the middle could: it forwards the handshakes
// as they are and counts the agent's WebSocket frames after them.
class tamperingRelay {
 public:
  enum class change {
    copy,       // the frame goes out twice
    corrupt,    // one character of its sealed text is another
    plaintext,  // an unsealed message goes out in its place
    reflect,    // the client's own first frame goes back in its place
  };
  tamperingRelay(unsigned short target, change c, int frame)
      : target_(target), change_(c), at_(frame) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(lfd_, 4);
    thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  ~tamperingRelay() {
    stop();
    ::close(lfd_);
  }
  unsigned short port() const { return port_; }
  // Ends the relay and gives the client's first WebSocket message as it
  // went to the agent.
  std::string clientFirstMessage() {
    stop();
    return own_;
  }
  bool changed() const { return changed_; }

 private:
  // One connection: the client's command makes only one.
  void serve(std::stop_token st) {
    pollfd l{lfd_, POLLIN, 0};
    while (!st.stop_requested() && ::poll(&l, 1, 50) == 0) {
    }
    if (st.stop_requested()) return;
    int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(target_);
    if (c >= 0 && ::connect(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      std::string fromClient, fromAgent;
      bool open = true;
      while (open && !st.stop_requested()) {
        pollfd fds[2] = {{c, POLLIN, 0}, {t, POLLIN, 0}};
        ::poll(fds, 2, 50);
        open = pass(c, t, fds[0].revents, fromClient, false) &&
               pass(t, c, fds[1].revents, fromAgent, true);
      }
    }
    if (c >= 0) ::close(c);
    ::close(t);
  }

  bool pass(int from, int to, short revents, std::string& buf, bool agentSide) {
    if (!(revents & (POLLIN | POLLHUP | POLLERR))) return true;
    char chunk[65536];
    ssize_t n = ::read(from, chunk, sizeof chunk);
    if (n <= 0) return false;
    std::string_view got(chunk, static_cast<std::size_t>(n));
    if (!agentSide) {
      if (own_.empty()) {
        buf.append(got);
        own_ = firstClientFrame(buf);  // empty until the handshake and that frame are whole
      }
      return sendAll(to, got);
    }
    buf.append(got);
    std::string out;
    if (!agentShaken_) {
      auto end = buf.find("\r\n\r\n");
      if (end == std::string::npos) return true;
      out = buf.substr(0, end + 4);
      buf.erase(0, end + 4);
      agentShaken_ = true;
    }
    // Whole frames of the agent (unmasked): a header, a length, the payload.
    for (;;) {
      if (buf.size() < 2) break;
      std::size_t len = static_cast<unsigned char>(buf[1]) & 0x7f, head = 2;
      if (len == 126) {
        if (buf.size() < 4) break;
        len = (std::size_t(static_cast<unsigned char>(buf[2])) << 8) |
              static_cast<unsigned char>(buf[3]);
        head = 4;
      } else if (len == 127) {
        if (buf.size() < 10) break;
        len = 0;
        for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(buf[i]);
        head = 10;
      }
      if (buf.size() < head + len) break;
      std::string frame = buf.substr(0, head + len);
      buf.erase(0, head + len);
      if (++frames_ != at_) {
        out += frame;
        continue;
      }
      changed_ = true;
      switch (change_) {
        case change::copy:
          out += frame + frame;
          break;
        case change::corrupt: {
          // Inside the sealed text, past the nonce; in a record of the
          // channel (binary, and as short as what it carries), its last byte.
          std::size_t i = std::min(head + 60, frame.size() - 1);
          frame[i] = frame[i] == 'A' ? 'B' : 'A';
          out += frame;
          break;
        }
        case change::plaintext:
          out += textFrame(R"({"type":"PONG","req_id":"x","payload":{}})");
          break;
        case change::reflect:
          out += textFrame(own_);
          break;
      }
    }
    return out.empty() || sendAll(to, out);
  }

  // The payload of the client's first WebSocket frame (masked, as a
  // client's frames are), once it is whole.
  static std::string firstClientFrame(const std::string& buf) {
    std::size_t p = buf.find("\r\n\r\n");
    if (p == std::string::npos) return {};
    p += 4;
    if (buf.size() < p + 2) return {};
    std::size_t len = static_cast<unsigned char>(buf[p + 1]) & 0x7f, head = 2;
    if (len == 126) {
      if (buf.size() < p + 4) return {};
      len = (std::size_t(static_cast<unsigned char>(buf[p + 2])) << 8) |
            static_cast<unsigned char>(buf[p + 3]);
      head = 4;
    }
    if (buf.size() < p + head + 4 + len) return {};
    std::string payload = buf.substr(p + head + 4, len);
    for (std::size_t i = 0; i < len; ++i) payload[i] ^= buf[p + head + i % 4];
    return payload;
  }
  void stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
  }
  static std::string textFrame(const std::string& payload) {
    std::string f(1, '\x81');
    if (payload.size() < 126) {
      f += char(payload.size());
    } else {
      f += char(126);
      f += char(payload.size() >> 8);
      f += char(payload.size() & 0xff);
    }
    return f + payload;
  }
  static bool sendAll(int fd, std::string_view d) {
    for (std::size_t off = 0; off < d.size();) {
      ssize_t w = ::send(fd, d.data() + off, d.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += static_cast<std::size_t>(w);
    }
    return true;
  }

  unsigned short target_, port_ = 0;
  change change_;
  int at_, frames_ = 0, lfd_ = -1;
  bool agentShaken_ = false;
  std::string own_;
  std::atomic<bool> changed_{false};
  std::jthread thread_;
};

// A frame changed on the way ends the command with what happened, and what
// it carried never reaches the output. The agent's first frame answers the
// request for the channel, in the box of its paired key; its third, a
// record, carries the command's first output (the second answers the
// login).
TEST_F(ClientTest, FramesChangedOnTheWayAreRefused) {
  pairAndLogin();
  using change = tamperingRelay::change;
  const std::string copied =
      "quillstar: the connection to the agent at ADDR carried a copy of an earlier frame (someone "
      "on "
      "the way replays them): try again\n";
  const std::string notPaired =
      "quillstar: the agent at ADDR (from QUILLSTAR_URL) is not the paired agent (its key "
      "differs): pair again, or use that agent's own address\n";
  const std::string tampered =
      "quillstar: the connection to the agent at ADDR was tampered with on the way (a record was "
      "altered, dropped, reordered or copied): try again\n";
  struct Case {
    change c;
    int frame;
    std::string out, err;
  } cases[] = {
      {change::copy, 3, "one\n", tampered}, {change::reflect, 3, "", tampered},
      {change::corrupt, 3, "", tampered},   {change::plaintext, 3, "", tampered},
      {change::copy, 1, "", tampered},      {change::reflect, 1, "", copied},
      {change::corrupt, 1, "", notPaired},  {change::plaintext, 1, "", notPaired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(int(c.c)) + " at frame " + std::to_string(c.frame));
    tamperingRelay r(agent_->port(), c.c, c.frame);
    auto res =
        runProgram({binPath("quillstar"), "exec", "sh", "-c", "echo one; sleep 0.3; echo two"},
                   clientEnv(r.port()));
    ASSERT_TRUE(r.changed());
    EXPECT_EQ(res.status, 255) << res.out;
    EXPECT_EQ(res.out, c.out);
    std::string err = c.err;
    err.replace(err.find("ADDR"), 4, "127.0.0.1:" + std::to_string(r.port()));
    EXPECT_EQ(res.err, err);
  }
}

// Each connection seals with a key pair made for it alone: a frame recorded
// on one connection is useless on the next, and no private key of the
// client's is kept on disk.
TEST_F(ClientTest, EachConnectionSealsWithAKeyOfItsOwn) {
  pairAndLogin();
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    tamperingRelay r(agent_->port(), tamperingRelay::change::copy, 0);  // frame 0: none changed
    auto res = runProgram({binPath("quillstar"), "exec", "true"}, clientEnv(r.port()));
    ASSERT_EQ(res.status, 0) << res.err;
    auto doc = boost::json::parse(r.clientFirstMessage()).as_object();
    ASSERT_TRUE(doc.at("encrypted").as_bool());
    std::string pub(doc.at("client_pub").as_string());
    EXPECT_EQ(pub.size(), 64u);
    seen.insert(pub);
  }
  EXPECT_EQ(seen.size(), 2u);
  for (const auto& e : std::filesystem::directory_iterator(cfg_ + "/quillstar"))
    EXPECT_EQ(readAll(e.path().string()).find("private_key"), std::string::npos) << e.path();
}

}  // namespace
}  // namespace clienttest

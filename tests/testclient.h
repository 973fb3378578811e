// Test support: start the real agent binary on a free loopback port with a
// temporary HOME, and talk to it as a client would (HTTP, WebSocket, NaCl box).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "crypto/crypto.h"

namespace qstest {

using namespace std::chrono_literals;

std::string binPath(const std::string& name);  // build/<name>
std::string makeTempDir(const std::string& prefix);
unsigned short freePort();
// A child's environment: PATH and the run's sanitizer settings, then extra.
std::vector<std::string> childEnv(const std::map<std::string, std::string>& extra);
// argv/envp of strings that outlive the call, ending in nullptr.
std::vector<char*> cstrs(std::vector<std::string>& v);

// Runs a program to its end with extra environment; returns exit status and
// captured stdout/stderr.
struct RunResult {
  int status = -1;
  std::string out, err;
};
RunResult runProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                     const std::string& stdinData = "");

// A running agent. Killed (SIGKILL) and reaped by Stop or the destructor.
class Agent {
 public:
  // env is added to a minimal environment (PATH, HOME=home). Waits for
  // /healthz up to 10 s.
  Agent(std::string home, std::map<std::string, std::string> env);
  ~Agent();
  Agent(const Agent&) = delete;
  // Programs that start the agent, for example to set resource limits
  // (prlimit ... --) or another user (setpriv ... --); each ends its argument
  // list with "--" as such programs take it.
  void setLauncher(std::vector<std::string> launcher) { launcher_ = std::move(launcher); }
  bool Start();
  void Stop();
  unsigned short port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string stderrText() const;
  const std::string& home() const { return home_; }

 private:
  std::string home_;
  std::map<std::string, std::string> env_;
  std::vector<std::string> launcher_;
  unsigned short port_ = 0;
  pid_t pid_ = -1;
  std::string errPath_;
};

// A standard agent set-up: temp HOME with a PIN hash made by quillstar-pin.
struct AgentEnv {
  std::string home;
  std::string deviceID = "dev-1";
  std::string secret = "test-secret";
  std::string pin = "1234";
  std::map<std::string, std::string> env() const;
};
AgentEnv makeAgentEnv(const std::string& pin = "1234");

// A whole file, or "" when it cannot be read.
std::string readAll(const std::string& path);

// A bcrypt hash of pin at a low cost, for servers started inside a test.
std::string bcryptHash(const std::string& pin, unsigned long cost = 4);

struct HTTPReply {
  int status = 0;
  std::string contentType;
  std::string body;
};
std::optional<HTTPReply> httpRequest(unsigned short port, const std::string& method,
                                     const std::string& target);

class WSClient {
 public:
  WSClient();
  ~WSClient();
  // The loopback address the next Connect comes from (another of
  // 127.0.0.0/8 stands for another machine); 127.0.0.1 unless set.
  void ConnectFrom(std::string address) { from_ = std::move(address); }
  // Opens ws://127.0.0.1:port/ws; origin sets the Origin header when given.
  // Returns the HTTP status of a refused handshake in *refusedStatus.
  bool Connect(unsigned short port, std::optional<std::string> origin = std::nullopt,
               int* refusedStatus = nullptr);
  bool Send(const std::string& text);
  // The next message, or nullopt on close/error/time-out (see closed()).
  std::optional<std::string> Recv(std::chrono::milliseconds timeout = 5000ms);
  // True when the last Recv ended because the connection closed (not a time-out).
  bool closed() const { return closed_; }
  void Close();

  // End-to-end encryption with a client key pair.
  void EnableE2E(const crypto::KeyPair& client, const crypto::Key& agentPublic);
  bool SendEncrypted(const std::string& plaintext, bool withClientPub = true);
  // Receives one frame and opens it; nullopt when not an encrypted frame.
  std::optional<std::string> RecvDecrypted(std::chrono::milliseconds timeout = 5000ms);

  // The channel: a CHANNEL request sealed with a fresh key pair of this
  // connection (which then seals every box of it), and from its reply on,
  // Send and Recv go through records (one message a record; Recv hands out
  // the messages of a record in turn). Returns the reply's payload, or
  // nullopt with the reply's frame (or "") in *refused.
  std::optional<std::string> OpenChannel(const crypto::Key& agentPublic,
                                         std::string* refused = nullptr);
  // Records under the channel, as they are: for tests that copy, hold back
  // or alter them. SealRecord seals messages into one record and counts it
  // as sent; SendMessageRaw sends any bytes as a binary or text message.
  std::string SealRecord(const std::vector<std::string>& messages);
  std::string SealPlaintext(const std::string& itemsOfARecord);
  bool SendMessageRaw(const std::string& bytes, bool binary);
  // The Data and Window items Recv met on its way to messages, in order,
  // since the last call.
  std::vector<channel::Event> TakeStreamItems();
  // The payload of the last AGENT_INFO Recv met on the channel (it keeps
  // them apart from the other messages, as our client does); none before
  // one came. Recv hands out a message once its record is opened whole, so
  // one that came with a reply is here by the time the reply is.
  std::optional<std::string> Description() const;
  // The next message as it came, and whether it was binary.
  std::optional<std::string> RecvRaw(bool* binary, std::chrono::milliseconds timeout = 5000ms);

  // Convenience: send a request envelope and wait for the reply frame.
  std::optional<std::string> Request(const std::string& json,
                                     std::chrono::milliseconds timeout = 5000ms);
  // PIN login; returns the token from the OK reply.
  std::optional<std::string> LoginPIN(const std::string& pin, const std::string& deviceID = "");

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool closed_ = false;
  bool channel_ = false;
  std::string from_;
  crypto::KeyPair client_{};
  crypto::Key agentPub_{};
};

// An EXEC request that runs script with /bin/sh -c.
std::string shellExec(const std::string& reqID, const std::string& script);

// Reads a member of a JSON object text (string members only).
std::string jsonString(const std::string& json, const std::string& key);
// The payload member re-encoded, or "" when absent.
std::string jsonPayloadMember(const std::string& json, const std::string& key);

}  // namespace qstest

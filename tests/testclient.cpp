#include "testclient.h"

#include <crypt.h>
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "channel/channel.h"

extern char** environ;

namespace qstest {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

std::string binPath(const std::string& name) { return std::string(QS_BUILD_DIR) + "/" + name; }

std::string makeTempDir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return {};
  return buf.data();
}

unsigned short freePort() {
  net::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

std::vector<std::string> childEnv(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  const char* path = std::getenv("PATH");
  env["PATH"] = path ? path : "/usr/bin:/bin";
  // The sanitizer settings of the test run hold for the programs it starts,
  // so that a report in the agent fails the run as one in the test does.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env[name] = v;
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> cstrs(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
}  // namespace

RunResult runProgram(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env, const std::string& stdinData) {
  RunResult r;
  std::string dir = makeTempDir("qs-run");
  std::string inPath = dir + "/in", outPath = dir + "/out", errPath = dir + "/err";
  { std::ofstream(inPath, std::ios::binary) << stdinData; }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, inPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args = argv;
  auto argvp = cstrs(args);
  auto envs = childEnv(env);
  auto envp = cstrs(envs);
  pid_t pid;
  if (posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argvp.data(), envp.data()) == 0) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = slurp(outPath);
  r.err = slurp(errPath);
  std::filesystem::remove_all(dir);
  return r;
}

Agent::Agent(std::string home, std::map<std::string, std::string> env)
    : home_(std::move(home)), env_(std::move(env)) {}

Agent::~Agent() { Stop(); }

bool Agent::Start() {
  port_ = freePort();
  auto env = env_;
  env["HOME"] = home_;
  env["QUILLSTAR_PORT"] = std::to_string(port_);
  errPath_ = home_ + "/agent-stderr-" + std::to_string(port_) + ".log";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, errPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<std::string> args = launcher_;
  args.push_back(binPath("quillstar-server"));
  auto argvp = cstrs(args);
  auto envs = childEnv(env);
  auto envp = cstrs(envs);
  int rc = posix_spawn(&pid_, args[0].c_str(), &fa, nullptr, argvp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  for (int i = 0; i < 200; ++i) {  // up to 10 s
    if (auto r = httpRequest(port_, "GET", "/healthz"); r && r->status == 200) return true;
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

void Agent::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

std::string Agent::stderrText() const { return slurp(errPath_); }

std::map<std::string, std::string> AgentEnv::env() const {
  return {{"QUILLSTAR_DEVICE_ID", deviceID},
          {"QUILLSTAR_JWT_SECRET", secret},
          {"QUILLSTAR_ALLOWED_PATHS", home}};
}

std::string readAll(const std::string& path) { return slurp(path); }

std::string bcryptHash(const std::string& pin, unsigned long cost) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  crypt_gensalt_rn("$2b$", cost, nullptr, 0, salt, sizeof salt);
  crypt_data data{};
  return crypt_r(pin.c_str(), salt, &data);
}

AgentEnv makeAgentEnv(const std::string& pin) {
  AgentEnv e;
  e.home = makeTempDir("qs-home");
  e.pin = pin;
  auto r = runProgram({binPath("quillstar-pin")}, {{"HOME", e.home}}, pin + "\n");
  if (r.status != 0) e.home.clear();
  return e;
}

std::optional<HTTPReply> httpRequest(unsigned short port, const std::string& method,
                                     const std::string& target) {
  try {
    net::io_context ioc;
    beast::tcp_stream s(ioc);
    s.expires_after(5s);
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    http::request<http::empty_body> req{http::string_to_verb(method), target, 11};
    if (req.method() == http::verb::unknown) req.method_string(method);
    req.set(http::field::host, "127.0.0.1");
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    HTTPReply r;
    r.status = int(res.result_int());
    r.contentType = std::string(res[http::field::content_type]);
    r.body = res.body();
    return r;
  } catch (...) {
    return std::nullopt;
  }
}

namespace {
// Reads from the socket take whatever has arrived, up to the capacity set in
// Connect, so a stream of small messages costs one system call per batch
// rather than two per message. A type of its own so that the teardown below
// is the one found for this stream.
struct readBuffer : beast::flat_buffer {};
using bufferedStream = beast::buffered_read_stream<beast::tcp_stream, readBuffer>;

void teardown(beast::role_type role, bufferedStream& s, beast::error_code& ec) {
  teardown(role, s.next_layer(), ec);
}

template <class Handler>
void async_teardown(beast::role_type role, bufferedStream& s, Handler&& handler) {
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}
}  // namespace

struct WSClient::Impl {
  net::io_context ioc;
  websocket::stream<bufferedStream> ws{ioc};
  beast::flat_buffer buf;
  std::optional<channel::Keys> keys;  // the channel's, once agreed
  std::deque<std::string> received;   // messages of a record not yet handed out
  channel::Joiner joiner{64 << 20};
  std::vector<channel::Event> streamItems;  // Data and Window items, in order
  std::optional<std::string> description;   // the last AGENT_INFO's payload
};

std::optional<std::string> WSClient::Description() const { return impl_->description; }

std::vector<channel::Event> WSClient::TakeStreamItems() {
  return std::exchange(impl_->streamItems, {});
}

WSClient::WSClient() : impl_(std::make_unique<Impl>()) {}
WSClient::~WSClient() { Close(); }

bool WSClient::Connect(unsigned short port, std::optional<std::string> origin, int* refusedStatus) {
  try {
    auto& low = beast::get_lowest_layer(impl_->ws);
    low.expires_after(5s);
    if (!from_.empty()) {
      low.socket().open(tcp::v4());
      low.socket().bind(tcp::endpoint(net::ip::make_address(from_), 0));
    }
    low.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    impl_->ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (origin) req.set(http::field::origin, *origin);
    }));
    impl_->ws.next_layer().capacity(256 * 1024);
    impl_->ws.next_layer().buffer().reserve(256 * 1024);  // a read asks for what is free
    impl_->ws.read_message_max(0);
    // As browsers do: one frame per message, masked and sent in large
    // writes rather than 4 KiB at a time.
    impl_->ws.auto_fragment(false);
    impl_->ws.write_buffer_bytes(256 * 1024);
    websocket::response_type res;
    beast::error_code ec;
    impl_->ws.handshake(res, "127.0.0.1", "/ws", ec);
    if (ec) {
      if (refusedStatus) *refusedStatus = int(res.result_int());
      return false;
    }
    low.expires_never();
    impl_->ws.text(true);
    return true;
  } catch (...) {
    return false;
  }
}

bool WSClient::Send(const std::string& text) {
  if (channel_) return SendMessageRaw(SealRecord({text}), true);
  return SendMessageRaw(text, false);
}

bool WSClient::SendMessageRaw(const std::string& bytes, bool binary) {
  beast::error_code ec;
  impl_->ws.binary(binary);
  impl_->ws.write(net::buffer(bytes), ec);
  return !ec;
}

std::string WSClient::SealRecord(const std::vector<std::string>& messages) {
  std::string plain;
  for (const auto& m : messages) channel::AppendItem(plain, channel::ItemKind::Message, m);
  return SealPlaintext(plain);
}

std::string WSClient::SealPlaintext(const std::string& itemsOfARecord) {
  std::string record;
  if (impl_->keys->send.SealAppend(itemsOfARecord, record)) return {};
  return record;
}

std::optional<std::string> WSClient::Recv(std::chrono::milliseconds timeout) {
  if (!channel_) return RecvRaw(nullptr, timeout);
  // Records until one completes a message; a record that does not open, or
  // a text message, ends the channel as the agent would end it.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (impl_->received.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    bool binary = false;
    auto record = RecvRaw(&binary, left);
    if (!record) return std::nullopt;
    auto plain = binary ? impl_->keys->receive.Open(*record)
                        : std::expected<std::string, std::error_code>(
                              std::unexpected(channel::Errc::RecordRejected));
    std::vector<channel::Event> events;
    if (!plain || impl_->joiner.Feed(*plain, events)) {
      Close();
      closed_ = true;
      return std::nullopt;
    }
    for (auto& e : events) {
      auto* m = std::get_if<std::string>(&e);
      if (!m) {
        impl_->streamItems.push_back(std::move(e));
      } else if (jsonString(*m, "type") == "AGENT_INFO") {
        boost::system::error_code ec;
        auto v = boost::json::parse(*m, ec);
        auto* p = !ec && v.is_object() ? v.as_object().if_contains("payload") : nullptr;
        impl_->description = p ? boost::json::serialize(*p) : std::string();
      } else {
        impl_->received.push_back(std::move(*m));
      }
    }
  }
  std::string m = std::move(impl_->received.front());
  impl_->received.pop_front();
  return m;
}

std::optional<std::string> WSClient::RecvRaw(bool* binary, std::chrono::milliseconds timeout) {
  closed_ = false;
  impl_->buf.clear();
  beast::error_code result = net::error::timed_out;
  bool done = false;
  impl_->ws.async_read(impl_->buf, [&](beast::error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  impl_->ioc.restart();
  impl_->ioc.run_for(timeout);
  if (!done) {
    // Time-out: cancel the read and finish it so the stream stays usable.
    beast::get_lowest_layer(impl_->ws).socket().cancel();
    impl_->ioc.restart();
    impl_->ioc.run_for(1s);
    return std::nullopt;
  }
  if (result) {
    closed_ = true;
    return std::nullopt;
  }
  if (binary) *binary = impl_->ws.got_binary();
  return beast::buffers_to_string(impl_->buf.data());
}

std::optional<std::string> WSClient::OpenChannel(const crypto::Key& agentPublic,
                                                 std::string* refused) {
  // One pair seals the request and begins the channel, as a client's does.
  crypto::KeyPair own;
  crypto_box_keypair(own.PublicKey.data(), own.PrivateKey.data());
  EnableE2E(own, agentPublic);
  channel::Initiator init(channel::Ephemeral::Of(own));
  boost::json::object o{{"type", "CHANNEL"},
                        {"device_id", ""},
                        {"req_id", "channel"},
                        {"payload", boost::json::parse(init.HelloPayload())}};
  if (refused) refused->clear();
  if (!SendEncrypted(boost::json::serialize(o))) return std::nullopt;
  auto reply = RecvDecrypted(5s);
  if (!reply) return std::nullopt;
  if (jsonString(*reply, "type") != "OK") {
    if (refused) *refused = *reply;
    return std::nullopt;
  }
  boost::system::error_code ec;
  auto v = boost::json::parse(*reply, ec);
  if (ec || !v.is_object() || !v.as_object().contains("payload")) return std::nullopt;
  std::string payload = boost::json::serialize(v.as_object().at("payload"));
  auto finished = init.Finish(payload, agentPublic);
  if (!finished) return std::nullopt;
  impl_->keys.emplace(std::move(finished->second));
  channel_ = true;
  return payload;
}

void WSClient::Close() {
  beast::error_code ec;
  beast::get_lowest_layer(impl_->ws).socket().close(ec);
}

void WSClient::EnableE2E(const crypto::KeyPair& client, const crypto::Key& agentPublic) {
  client_ = client;
  agentPub_ = agentPublic;
}

bool WSClient::SendEncrypted(const std::string& plaintext, bool withClientPub) {
  auto data = crypto::EncryptToBase64(plaintext, agentPub_, client_.PrivateKey);
  if (!data) return false;
  boost::json::object o;
  o["encrypted"] = true;
  if (withClientPub) o["client_pub"] = crypto::PublicKeyHex(client_.PublicKey);
  o["data"] = *data;
  return Send(boost::json::serialize(o));
}

std::optional<std::string> WSClient::RecvDecrypted(std::chrono::milliseconds timeout) {
  auto frame = Recv(timeout);
  if (!frame) return std::nullopt;
  boost::system::error_code ec;
  auto v = boost::json::parse(*frame, ec);
  if (ec || !v.is_object() || !v.as_object().contains("data")) return std::nullopt;
  auto& o = v.as_object();
  if (o.size() != 2 || !o.contains("encrypted") || o.at("encrypted") != true) return std::nullopt;
  return crypto::DecryptBase64(std::string(o.at("data").as_string()), agentPub_,
                               client_.PrivateKey);
}

std::optional<std::string> WSClient::Request(const std::string& json,
                                             std::chrono::milliseconds timeout) {
  if (!Send(json)) return std::nullopt;
  return Recv(timeout);
}

std::optional<std::string> WSClient::LoginPIN(const std::string& pin, const std::string& deviceID) {
  boost::json::object o{{"type", "AUTH"},
                        {"device_id", deviceID},
                        {"req_id", "login"},
                        {"payload", boost::json::object{{"pin", pin}}}};
  auto reply = Request(boost::json::serialize(o), 10s);
  if (!reply) return std::nullopt;
  std::string tok = jsonPayloadMember(*reply, "token");
  if (tok.empty()) return std::nullopt;
  return tok;
}

std::string shellExec(const std::string& reqID, const std::string& script) {
  return boost::json::serialize(boost::json::object{
      {"type", "EXEC"},
      {"req_id", reqID},
      {"payload",
       boost::json::object{{"command", "/bin/sh"}, {"args", boost::json::array{"-c", script}}}}});
}

std::string jsonString(const std::string& json, const std::string& key) {
  boost::system::error_code ec;
  auto v = boost::json::parse(json, ec);
  if (ec || !v.is_object()) return {};
  auto* m = v.as_object().if_contains(key);
  if (!m || !m->is_string()) return {};
  return std::string(m->as_string());
}

std::string jsonPayloadMember(const std::string& json, const std::string& key) {
  boost::system::error_code ec;
  auto v = boost::json::parse(json, ec);
  if (ec || !v.is_object()) return {};
  auto* p = v.as_object().if_contains("payload");
  if (!p || !p->is_object()) return {};
  auto* m = p->as_object().if_contains(key);
  if (!m) return {};
  if (m->is_string()) return std::string(m->as_string());
  return boost::json::serialize(*m);
}

}  // namespace qstest

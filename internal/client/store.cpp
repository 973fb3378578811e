#include "client/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>

#include "base/fsutil.h"
#include "client/conn.h"
#include "client/errors.h"
#include "client/printable.h"
#include "jsoncodec/reader.h"
#include "jsoncodec/writer.h"

namespace client {

namespace {

// Holds an exclusive lock on the store's lock file for its lifetime.
class storeLock {
 public:
  explicit storeLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~storeLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  storeLock(const storeLock&) = delete;
  storeLock& operator=(const storeLock&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace

std::expected<qr::PairingPayload, std::error_code> ParsePairingPayload(std::string_view json) {
  auto doc = jsoncodec::Parse(json);
  if (!doc || !doc->is_object()) return std::unexpected(make_error_code(Errc::BadPayload));
  qr::PairingPayload p;
  if (!qr::DecodePayload(*doc, p)) return std::unexpected(make_error_code(Errc::BadPayload));
  return p;
}

std::error_code CheckPairingPayload(const qr::PairingPayload& p, qr::Time now) {
  // The agent's own validation, so a payload is taken exactly when the agent
  // would have printed it.
  auto ec = qr::ValidatePayload(p, now);
  if (ec == qr::Errc::Expired) return make_error_code(Errc::PayloadExpired);
  if (ec) return make_error_code(Errc::BadPayload);
  // What the client prints and stores must not steer a terminal; the token
  // and the key travel only inside frames, the key is checked as hex already.
  for (const std::string* field :
       {&p.DeviceID, &p.RelayURL, &p.LocalIP, &p.Port, &p.RelayClientToken})
    if (!IsPrintable(*field)) return make_error_code(Errc::BadPayload);
  // The agent prints a payload valid for minutes; one valid for longer than
  // a day (a clock's skew included) was not made by it for pairing now.
  auto nowSec = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (p.PairingExpiresAt - nowSec > std::chrono::seconds(kMaxPairingValidity).count())
    return make_error_code(Errc::PayloadFarExpiry);
  return {};
}

std::expected<StoredAgent, std::error_code> Pair(Store& store, const qr::PairingPayload& p,
                                                 const std::optional<std::string>& name,
                                                 bool makeDefault, qr::Time now,
                                                 std::string_view url) {
  if (auto ec = CheckPairingPayload(p, now)) return std::unexpected(ec);
  StoredAgent agent{.Name = name.value_or(p.DeviceID), .Payload = p, .Token = {}};
  if (agent.Name.empty() || agent.Name.find('/') != std::string::npos || !IsPrintable(agent.Name))
    return std::unexpected(make_error_code(Errc::BadAgentName));
  if (!url.empty() && (!ParseURL(url) || !IsPrintable(url)))
    return std::unexpected(make_error_code(Errc::BadURL));
  agent.URL = url;
  if (auto ec = store.Add(agent, makeDefault)) return std::unexpected(ec);
  return agent;
}

std::string Store::DefaultDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is invalid and ignored, as the convention says.
  if (xdg && xdg[0] == '/') return base::cleanPath(std::string(xdg) + "/quillstar");
  return base::cleanPath(base::homeDir() + "/.config/quillstar");
}

std::error_code Store::ensureDir() {
  if (base::ensureDirMode(dir_, 0700)) return make_error_code(Errc::StoreFailed);
  return {};
}

std::expected<Store::data, std::error_code> Store::loadLocked() {
  data d;
  auto text = base::readFile(agentsPath());
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return d;
    return std::unexpected(make_error_code(Errc::StoreFailed));
  }
  auto doc = jsoncodec::Parse(*text);
  if (!doc || !doc->is_object()) return std::unexpected(make_error_code(Errc::StoreFailed));
  const auto& o = doc->as_object();
  if (auto* def = o.if_contains("default"); def && def->is_string())
    d.defaultName = jsoncodec::StringOf(def->as_string());
  if (auto* list = o.if_contains("agents"); list && list->is_array()) {
    for (const auto& v : list->as_array()) {
      StoredAgent a;
      jsoncodec::Fields f;
      f.Add("name", a.Name)
          .Add("token", a.Token)
          .Add("wrong_pins", a.WrongPINs)
          .Add("channel", a.Channel)
          .Add("url", a.URL);
      auto* pl = v.is_object() ? v.as_object().if_contains("payload") : nullptr;
      if (!f.Decode(v) || !pl || !qr::DecodePayload(*pl, a.Payload) || a.Name.empty())
        return std::unexpected(make_error_code(Errc::StoreFailed));
      d.agents[a.Name] = std::move(a);
    }
  }
  return d;
}

std::error_code Store::saveLocked(const data& d) {
  jsoncodec::Writer w;
  w.BeginObject().Field("default", d.defaultName).Key("agents").BeginArray();
  for (const auto& [name, a] : d.agents) {
    w.BeginObject().Field("name", name).Key("payload");
    qr::WritePayloadJSON(w, a.Payload);
    w.FieldOmitEmpty("token", a.Token).FieldOmitEmpty("wrong_pins", std::int64_t(a.WrongPINs));
    w.FieldOmitEmpty("channel", a.Channel).FieldOmitEmpty("url", a.URL).EndObject();
  }
  w.EndArray().EndObject();
  if (base::atomicWriteFile(agentsPath(), w.str() + "\n", 0600))
    return make_error_code(Errc::StoreFailed);
  return {};
}

std::error_code Store::Add(const StoredAgent& a, bool makeDefault) {
  if (auto ec = ensureDir()) return ec;
  storeLock lock(dir_ + "/.lock");
  if (!lock.ok()) return make_error_code(Errc::StoreFailed);
  auto d = loadLocked();
  if (!d) return d.error();
  d->agents[a.Name] = a;
  if (makeDefault || d->defaultName.empty() || !d->agents.contains(d->defaultName))
    d->defaultName = a.Name;
  return saveLocked(*d);
}

std::error_code Store::Remove(std::string_view name) {
  if (auto ec = ensureDir()) return ec;
  storeLock lock(dir_ + "/.lock");
  if (!lock.ok()) return make_error_code(Errc::StoreFailed);
  auto d = loadLocked();
  if (!d) return d.error();
  if (d->agents.erase(std::string(name)) == 0) return make_error_code(Errc::UnknownAgent);
  if (d->defaultName == name) d->defaultName.clear();
  return saveLocked(*d);
}

std::expected<std::map<std::string, StoredAgent>, std::error_code> Store::List(
    std::string* defaultName) {
  if (auto ec = ensureDir()) return std::unexpected(ec);
  storeLock lock(dir_ + "/.lock");
  if (!lock.ok()) return std::unexpected(make_error_code(Errc::StoreFailed));
  auto d = loadLocked();
  if (!d) return std::unexpected(d.error());
  if (defaultName) *defaultName = d->defaultName;
  return std::move(d->agents);
}

std::expected<StoredAgent, std::error_code> Store::Pick(std::string_view name) {
  std::string def;
  auto agents = List(&def);
  if (!agents) return std::unexpected(agents.error());
  if (agents->empty()) return std::unexpected(make_error_code(Errc::NotPaired));
  if (!name.empty()) {
    auto it = agents->find(std::string(name));
    if (it == agents->end()) return std::unexpected(make_error_code(Errc::UnknownAgent));
    return it->second;
  }
  if (agents->size() == 1) return agents->begin()->second;
  if (auto it = agents->find(def); it != agents->end()) return it->second;
  return std::unexpected(make_error_code(Errc::AmbiguousAgent));
}

std::error_code Store::updateAgent(std::string_view name,
                                   const std::function<bool(StoredAgent&)>& change) {
  if (auto ec = ensureDir()) return ec;
  storeLock lock(dir_ + "/.lock");
  if (!lock.ok()) return make_error_code(Errc::StoreFailed);
  auto d = loadLocked();
  if (!d) return d.error();
  auto it = d->agents.find(std::string(name));
  if (it == d->agents.end()) return make_error_code(Errc::UnknownAgent);
  if (!change(it->second)) return {};
  return saveLocked(*d);
}

std::error_code Store::SetToken(std::string_view name, std::string_view token) {
  return updateAgent(name, [&](StoredAgent& a) {
    a.Token = std::string(token);
    if (!token.empty()) a.WrongPINs = 0;  // a PIN login succeeded
    return true;
  });
}

std::expected<int, std::error_code> Store::CountWrongPIN(std::string_view name) {
  int count = 0;
  auto ec = updateAgent(name, [&](StoredAgent& a) {
    // A wrong PIN after the fifth means the lock has passed and the agent
    // counts from one again.
    a.WrongPINs = std::max(0, a.WrongPINs) % kPINsBeforeLock + 1;
    count = a.WrongPINs;
    return true;
  });
  if (ec) return std::unexpected(ec);
  return count;
}

std::error_code Store::SetURL(std::string_view name, std::string_view url) {
  if (!url.empty() && (!ParseURL(url) || !IsPrintable(url))) return make_error_code(Errc::BadURL);
  return updateAgent(name, [&](StoredAgent& a) {
    a.URL = url;
    return true;
  });
}

std::error_code Store::SetChannel(std::string_view name) {
  return updateAgent(name, [](StoredAgent& a) {
    if (a.Channel) return false;  // already known: nothing to write
    a.Channel = true;
    return true;
  });
}

}  // namespace client

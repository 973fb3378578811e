// pair, agents, unpair, login and logout: the pairing store and the
// session token.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <iterator>

#include "cli.h"
#include "client/errors.h"
#include "client/printable.h"
#include "image.h"
#include "jsoncodec/reader.h"

namespace client {

namespace {

// Where the agent is reached without --url: its stored address, else the
// payload's, printable.
std::string addressOf(const StoredAgent& a) {
  if (!a.URL.empty()) return Printable(a.URL);
  return "ws://" + Printable(a.Payload.LocalIP) + ":" + Printable(a.Payload.Port) + "/ws";
}

std::string expiryText(std::int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
  return buf;
}

int cmdPair(Store& store, Globals& g, const std::vector<std::string>& a) {
  auto p = parseArgs(a, g, {{"--name", true}, {"--default", false}, {"--image", true}}, false);
  bool image = p.opts.contains("--image");
  if (auto r = checkParsed("pair", p, image ? 0 : 1, image ? 0 : 1)) return *r;
  std::string text;
  if (image) {
    auto t = DecodeQRImage(p.opts["--image"]);
    if (!t) {
      return Fail(t.error() == Errc::NoQRCode
                      ? "no QR code found in " + p.opts["--image"] +
                            ": use a sharper picture of the whole code"
                      : p.opts["--image"] + " is not a readable PNG or JPEG image");
    }
    text = *t;
  } else if (p.pos[0] == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), {});
  } else {
    text = p.pos[0];
  }
  auto payload = ParsePairingPayload(text);
  if (!payload)
    return Fail("invalid pairing payload: give the JSON line of quillstar-server --print-pairing");
  std::optional<std::string> name;
  if (p.opts.contains("--name")) name = p.opts["--name"];
  // The address to keep: the one given with --url, else the one an agent
  // that listens on a single address names in its line.
  std::string url = g.url;
  if (auto doc = jsoncodec::Parse(text); url.empty() && doc && doc->is_object())
    if (auto* u = doc->as_object().if_contains("url"); u && u->is_string())
      url = jsoncodec::StringOf(u->as_string());
  auto agent = Pair(store, *payload, name, p.opts.contains("--default"),
                    std::chrono::system_clock::now(), url);
  if (!agent) {
    auto ec = agent.error();
    if (ec == Errc::PayloadExpired)
      return Fail("pairing payload expired at " + expiryText(payload->PairingExpiresAt) +
                  ": print a new one with quillstar-server --print-pairing");
    if (ec == Errc::PayloadFarExpiry)
      return Fail("pairing payload claims to be valid until " +
                  expiryText(payload->PairingExpiresAt) +
                  ", more than a day ahead, which the agent never prints: print a new one with "
                  "quillstar-server --print-pairing");
    if (ec == Errc::BadPayload)
      return Fail(
          "invalid pairing payload (device id, token, 64-digit key, port 1-65535 and a ws/wss "
          "relay URL are required, as printable text): print a new one with quillstar-server "
          "--print-pairing");
    if (ec == Errc::BadAgentName)
      return UsageError("pair", "invalid agent name: use printable text without /");
    if (ec == Errc::BadURL)
      return UsageError(
          "pair", "invalid agent address \"" + Printable(url) + "\": use --url ws://HOST:PORT/ws");
    return Fail(Explain(ec, nullptr, &store));
  }
  std::printf("paired with %s (device %s at %s): now run \"quillstar login\"\n",
              agent->Name.c_str(), payload->DeviceID.c_str(), addressOf(*agent).c_str());
  return 0;
}

int cmdAgents(Store& store, Globals& g, const std::vector<std::string>& a) {
  auto p = parseArgs(a, g, {{"--set-url", true}}, false);
  if (p.opts.contains("--set-url")) {
    if (auto r = checkParsed("agents", p, 1, 1)) return *r;
    const std::string& name = p.opts["--set-url"];
    if (auto ec = store.SetURL(name, p.pos[0])) {
      if (ec == Errc::BadURL)
        return UsageError("agents", "invalid agent address \"" + Printable(p.pos[0]) +
                                        "\": use ws://HOST:PORT/ws, or \"\" for the paired one");
      if (ec == Errc::UnknownAgent)
        return Fail("no paired agent is named \"" + Printable(name) +
                    "\": see \"quillstar agents\"");
      return Fail(Explain(ec, nullptr, &store));
    }
    auto agent = store.Pick(name);
    std::printf("%s is reached at %s\n", Printable(name).c_str(),
                agent ? addressOf(*agent).c_str() : "?");
    return 0;
  }
  if (auto r = checkParsed("agents", p, 0, 0)) return *r;
  std::string def;
  auto list = store.List(&def);
  if (!list) return Fail(Explain(list.error(), nullptr, &store));
  if (list->empty()) return Fail(Explain(make_error_code(Errc::NotPaired), nullptr, &store));
  // A store written by an older client may hold names that were never checked.
  for (const auto& [name, ag] : *list) {
    std::printf("%s %s\tdevice %s\t%s\t%s\n", name == def ? "*" : " ", Printable(name).c_str(),
                Printable(ag.Payload.DeviceID).c_str(), addressOf(ag).c_str(),
                ag.Token.empty() ? "logged out" : "logged in");
  }
  return 0;
}

int cmdUnpair(Store& store, Globals& g, const std::vector<std::string>& a) {
  auto p = parseArgs(a, g, {}, false);
  if (auto r = checkParsed("unpair", p, 1, 1)) return *r;
  if (auto ec = store.Remove(p.pos[0])) {
    if (ec == Errc::UnknownAgent)
      return Fail("no paired agent is named \"" + p.pos[0] + "\": see \"quillstar agents\"");
    return Fail(Explain(ec, nullptr, &store));
  }
  std::printf("forgot %s\n", p.pos[0].c_str());
  return 0;
}

int cmdLogin(Store& store, Globals& g, const std::vector<std::string>& a) {
  auto p = parseArgs(a, g, {}, false);
  if (auto r = checkParsed("login", p, 0, 0)) return *r;
  auto t = ResolveTarget(store, g.agent, g.url);
  if (!t) return FailOwn(ExplainTarget(t.error(), store, g.agent));
  // The agent is reached and known by its key before a PIN is asked for.
  Session s(store, *t);
  s.SetTrace(TraceFor(g));
  if (auto ec = s.Reach()) return FailOwn(Explain(ec, &*t, &store));
  auto pin = ReadPIN(false);
  if (!pin) return FailOwn(Explain(make_error_code(Errc::EmptyPIN), &*t));
  if (auto ec = s.LoginWithPIN(*pin)) return FailOwn(Explain(ec, &*t, &store));
  std::fprintf(stderr, "logged in to %s\n", t->Agent.Name.c_str());
  return 0;
}

int cmdLogout(Store& store, Globals& g, const std::vector<std::string>& a) {
  auto p = parseArgs(a, g, {}, false);
  if (auto r = checkParsed("logout", p, 0, 0)) return *r;
  auto t = ResolveTarget(store, g.agent, g.url);
  if (!t) return FailOwn(ExplainTarget(t.error(), store, g.agent));
  Session s(store, *t);
  s.SetTrace(TraceFor(g));
  if (auto ec = s.Logout()) return FailOwn(Explain(ec, &*t, &store));
  std::fprintf(stderr, "logged out of %s\n", t->Agent.Name.c_str());
  return 0;
}

const Command kCommands[] = {
    {"pair",
     "pair [--name NAME] [--default] [--url ws://HOST:PORT/ws] PAYLOAD | - | --image FILE\n"
     "    store an agent from its pairing payload (quillstar-server --print-pairing),\n"
     "    given as an argument, on standard input (-), or as a QR code in an image;\n"
     "    --url keeps the address to reach it at",
     cmdPair},
    {"agents",
     "agents [--set-url NAME URL]\n    list the paired agents (* marks the default); --set-url\n"
     "    keeps the address to reach NAME at (\"\" goes back to the paired one)",
     cmdAgents},
    {"unpair", "unpair NAME\n    forget a paired agent", cmdUnpair},
    {"login", "login\n    log in with the agent's PIN and keep the session token", cmdLogin},
    {"logout", "logout\n    end the session and forget its token", cmdLogout},
};

}  // namespace

std::span<const Command> PairingCommands() { return kCommands; }

}  // namespace client

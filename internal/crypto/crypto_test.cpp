#include "crypto/crypto.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "base/fsutil.h"
#include "testutil/tempdir.h"

namespace {

namespace fs = std::filesystem;

crypto::KeyPair newPair() {
  crypto::KeyPair kp;
  EXPECT_GE(sodium_init(), 0);
  crypto_box_keypair(kp.PublicKey.data(), kp.PrivateKey.data());
  return kp;
}

const unsigned char* u(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Seals with libsodium's one-shot box directly, independent of the code under test.
std::string referenceSeal(const std::string& msg, const crypto::Key& pub, const crypto::Key& priv) {
  std::string out(crypto_box_NONCEBYTES + crypto_box_MACBYTES + msg.size(), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  randombytes_buf(p, crypto_box_NONCEBYTES);
  EXPECT_EQ(
      crypto_box_easy(p + crypto_box_NONCEBYTES, u(msg), msg.size(), p, pub.data(), priv.data()),
      0);
  return out;
}

std::optional<std::string> referenceOpen(const std::string& data, const crypto::Key& pub,
                                         const crypto::Key& priv) {
  if (data.size() < 40) return std::nullopt;
  std::string out(data.size() - 40, '\0');
  if (crypto_box_open_easy(reinterpret_cast<unsigned char*>(out.data()), u(data) + 24,
                           data.size() - 24, u(data), pub.data(), priv.data()) != 0)
    return std::nullopt;
  return out;
}

TEST(Box, RoundTripAndLength) {
  auto agent = newPair(), client = newPair();
  for (std::string msg :
       {std::string(), std::string("{\"type\":\"PING\"}"), std::string(100000, 'z')}) {
    auto sealed = crypto::EncryptToBase64(msg, client.PublicKey, agent.PrivateKey);
    ASSERT_TRUE(sealed);
    auto raw = crypto::Base64Decode(*sealed);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size(), msg.size() + 40);
    EXPECT_EQ(crypto::DecryptBase64(" " + *sealed + "\n", agent.PublicKey, client.PrivateKey), msg);
  }
  // Fresh nonce per call.
  EXPECT_NE(crypto::Encrypt("x", client.PublicKey, agent.PrivateKey),
            crypto::Encrypt("x", client.PublicKey, agent.PrivateKey));
}

// Nonces come from a per-thread pool of random bytes: none may repeat, on
// one thread across refills of the pool or between threads.
TEST(Box, NoncesNeverRepeatAcrossThreadsAndRefills) {
  auto agent = newPair(), client = newPair();
  auto key = crypto::BoxKey::Precompute(client.PublicKey, agent.PrivateKey);
  ASSERT_TRUE(key);
  std::vector<std::vector<std::string>> seen(4);
  {
    std::vector<std::jthread> threads;
    for (auto& mine : seen)
      threads.emplace_back([&key, &mine] {
        for (int i = 0; i < 200; ++i) {
          auto sealed = key->Seal("x");
          if (sealed) mine.push_back(sealed->substr(0, crypto::kNonceSize));
        }
      });
  }
  std::set<std::string> all;
  for (const auto& mine : seen) {
    EXPECT_EQ(mine.size(), 200u);
    all.insert(mine.begin(), mine.end());
  }
  EXPECT_EQ(all.size(), 800u);
  EXPECT_EQ(all.count(std::string(crypto::kNonceSize, '\0')), 0u);
}

TEST(Box, PrecomputedKeyInteroperatesWithOneShotBox) {
  auto agent = newPair(), client = newPair();
  auto key = crypto::BoxKey::Precompute(client.PublicKey, agent.PrivateKey);
  ASSERT_TRUE(key);
  const std::string msg = "{\"type\":\"PONG\",\"device_id\":\"d\"}";

  // Agent seals with the precomputed key; the client opens with a plain box.
  auto sealed = key->SealBase64(msg);
  ASSERT_TRUE(sealed);
  auto raw = crypto::Base64Decode(*sealed);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), msg.size() + 40);
  EXPECT_EQ(referenceOpen(*raw, agent.PublicKey, client.PrivateKey), msg);

  // The client seals with a plain box; the agent opens with the precomputed key.
  auto fromClient = referenceSeal(msg, agent.PublicKey, client.PrivateKey);
  EXPECT_EQ(key->Open(fromClient), msg);
  EXPECT_EQ(key->OpenBase64(crypto::Base64Encode(fromClient)), msg);
  EXPECT_EQ(crypto::Decrypt(fromClient, client.PublicKey, agent.PrivateKey), msg);
}

// The in-place form reuses one buffer per thread: each text, after whatever
// came before it, must open to its own plaintext whatever size came before.
TEST(Box, SealedTextAppendedInPlaceOpensLikeAnyBox) {
  auto agent = newPair(), client = newPair();
  auto key = crypto::BoxKey::Precompute(client.PublicKey, agent.PrivateKey);
  ASSERT_TRUE(key);
  std::set<std::string> nonces;
  for (std::size_t size : {4096, 0, 1, 2, 3, 100, 4096, 5, 70000, 64}) {
    SCOPED_TRACE(size);
    std::string msg(size, '\0');
    for (std::size_t i = 0; i < size; ++i) msg[i] = char('a' + (i * 7 + size) % 26);
    std::string out = "head:";
    ASSERT_FALSE(key->SealBase64Append(msg, out));
    ASSERT_EQ(out.substr(0, 5), "head:");
    auto raw = crypto::Base64Decode(std::string_view(out).substr(5));
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size(), msg.size() + crypto::kOverhead);
    EXPECT_EQ(referenceOpen(*raw, agent.PublicKey, client.PrivateKey), msg);
    EXPECT_TRUE(key->SealedHere(*raw));
    EXPECT_TRUE(nonces.insert(raw->substr(0, crypto::kNonceSize)).second);
  }
}

// Both directions of a connection share one box key, so the agent must know
// its own boxes by their nonces: on any connection, after a restart (a new
// BoxKey from the same private key), and never a peer's.
TEST(Box, OwnNoncesAreRecognisedEverywhereAndOnlyThere) {
  auto agent = newPair(), client = newPair(), otherClient = newPair();
  auto key = crypto::BoxKey::Precompute(client.PublicKey, agent.PrivateKey);
  auto restarted = crypto::BoxKey::Precompute(client.PublicKey, agent.PrivateKey);
  auto otherConn = crypto::BoxKey::Precompute(otherClient.PublicKey, agent.PrivateKey);
  auto clientSide = crypto::BoxKey::Precompute(agent.PublicKey, client.PrivateKey);
  ASSERT_TRUE(key && restarted && otherConn && clientSide);

  for (int i = 0; i < 200; ++i) {
    auto own = key->Seal("{\"type\":\"PONG\"}");
    ASSERT_TRUE(own);
    EXPECT_TRUE(key->SealedHere(*own));
    EXPECT_TRUE(restarted->SealedHere(*own));
    EXPECT_TRUE(otherConn->SealedHere(*own));
    // The peer still opens it as any box, and does not take it for its own.
    EXPECT_EQ(referenceOpen(*own, agent.PublicKey, client.PrivateKey), "{\"type\":\"PONG\"}");
    EXPECT_FALSE(clientSide->SealedHere(*own));

    // A peer's boxes, with random nonces or with its own tagged ones.
    EXPECT_FALSE(key->SealedHere(referenceSeal("x", agent.PublicKey, client.PrivateKey)));
    EXPECT_FALSE(key->SealedHere(clientSide->Seal("x").value()));

    // Any change to the random part or to the tag breaks the tag.
    for (std::size_t at : {std::size_t(0), std::size_t(15), std::size_t(16), std::size_t(23)}) {
      std::string bent = *own;
      bent[at] = char(bent[at] ^ 0x10);
      EXPECT_FALSE(key->SealedHere(bent)) << at;
    }
  }
  EXPECT_FALSE(key->SealedHere(std::string(23, 'x')));
}

TEST(Box, RefusesAlteredShortAndForeignData) {
  auto agent = newPair(), client = newPair(), other = newPair();
  auto key = crypto::BoxKey::Precompute(client.PublicKey, agent.PrivateKey);
  ASSERT_TRUE(key);
  auto sealed = referenceSeal("hello", agent.PublicKey, client.PrivateKey);

  for (std::size_t i : {std::size_t(0), std::size_t(23), std::size_t(24), sealed.size() - 1}) {
    SCOPED_TRACE(i);
    std::string bad = sealed;
    bad[i] = char(bad[i] ^ 1);
    EXPECT_FALSE(crypto::Decrypt(bad, client.PublicKey, agent.PrivateKey));
    EXPECT_FALSE(key->Open(bad));
  }
  const std::string shortData(39, '\0');
  EXPECT_FALSE(crypto::Decrypt(shortData, client.PublicKey, agent.PrivateKey));
  EXPECT_FALSE(key->Open(shortData));
  EXPECT_FALSE(crypto::Decrypt(sealed, other.PublicKey, agent.PrivateKey));
  EXPECT_FALSE(crypto::DecryptBase64("not base64!", client.PublicKey, agent.PrivateKey));
  EXPECT_FALSE(key->OpenBase64(crypto::Base64Encode(sealed).substr(1)));

  // A small-order peer key (all zeros) has no usable shared secret.
  crypto::Key zero{};
  EXPECT_EQ(crypto::BoxKey::Precompute(zero, agent.PrivateKey).error(),
            crypto::Errc::InvalidPublicKey);
  EXPECT_EQ(crypto::Encrypt("x", zero, agent.PrivateKey).error(), crypto::Errc::InvalidPublicKey);
}

// The fast codec for sealed frames must read and write exactly what the
// constant-time one does: a peer cannot tell which one a frame went through.
TEST(Base64, FastCodecAgreesWithTheConstantTimeOne) {
  ASSERT_GE(sodium_init(), 0);
  for (std::size_t n = 0; n <= 70; ++n) {
    std::string raw(n, '\0');
    randombytes_buf(raw.data(), raw.size());
    std::string text = crypto::Base64Encode(raw);
    EXPECT_EQ(crypto::PublicBase64Encode(raw), text) << n;
    EXPECT_EQ(crypto::PublicBase64Decode(text), raw) << n;
    // Line breaks are ignored by both, wherever they stand.
    std::string broken = text;
    for (std::size_t i = broken.size(); i > 0; i -= std::min<std::size_t>(i, 5))
      broken.insert(i, "\r\n");
    EXPECT_EQ(crypto::PublicBase64Decode(broken), raw) << n;
    EXPECT_EQ(crypto::Base64Decode(broken), raw) << n;
  }
  for (const std::string& bad : std::initializer_list<std::string>{
           "QUJ", "QUJDR", "AB=C", "=ABC", "A===", "====", "QQ=A", " QUJD", "QUJD ", "QU JD",
           "QU\tJ", "QUJD----", "QU-D", std::string("QUJD\0AAA", 8)}) {
    EXPECT_FALSE(crypto::PublicBase64Decode(bad)) << bad;
    EXPECT_FALSE(crypto::Base64Decode(bad)) << bad;
  }
  EXPECT_FALSE(crypto::PublicBase64Decode("QUJ\xc3"));  // bytes above ASCII
  // Sealed data of blanks only, trimmed to a view without data: empty, and
  // no null pointer reaches the C library (the sanitizer build checks).
  EXPECT_EQ(crypto::PublicBase64Decode(std::string_view()), std::string());
}

TEST(PublicKeyHex, Parse) {
  const std::string lower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  std::string upper = lower;
  for (char& c : upper) c = char(std::toupper(c));
  struct Case {
    std::string name, in;
    bool ok;
  };
  for (const Case& c :
       {Case{"lower", lower, true}, Case{"upper", upper, true},
        Case{"surrounding space", " \t" + lower + "\n", true},
        Case{"63 chars", lower.substr(1), false}, Case{"65 chars", lower + "0", false},
        Case{"non-hex", "g" + lower.substr(1), false},
        Case{"inner space", lower.substr(0, 32) + " " + lower.substr(33), false},
        Case{"empty", "", false}}) {
    SCOPED_TRACE(c.name);
    auto k = crypto::ParsePublicKeyHex(c.in);
    ASSERT_EQ(k.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(crypto::PublicKeyHex(*k), lower);
    } else {
      EXPECT_EQ(k.error(), crypto::Errc::InvalidPublicKey);
      EXPECT_EQ(k.error().message(), "invalid public key");
    }
  }
}

class KeyFile : public testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path();
    path = root + "/state/keypair.json";
  }
  void write(const std::string& text) {
    fs::create_directories(root + "/state");
    std::ofstream(path) << text;
  }
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  testutil::TempDir tmp{"crypto_test"};
  std::string root, path;
};

TEST_F(KeyFile, CreatesThenReloadsTheSamePair) {
  auto kp = crypto::LoadOrCreateKeyPair("  " + path + "\n");
  ASSERT_TRUE(kp) << kp.error().message();
  EXPECT_EQ(modeOf(root + "/state"), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);

  // The stored public key matches the private key.
  crypto::Key derived;
  crypto_scalarmult_base(derived.data(), kp->PrivateKey.data());
  EXPECT_EQ(derived, kp->PublicKey);

  auto text = base::readFile(path);
  ASSERT_TRUE(text);
  auto b64 = [](const crypto::Key& k) {
    return crypto::Base64Encode(std::string(k.begin(), k.end()));
  };
  EXPECT_EQ(*text, R"({"public_key":")" + b64(kp->PublicKey) + R"(","private_key":")" +
                       b64(kp->PrivateKey) + R"("})");

  auto again = crypto::LoadOrCreateKeyPair(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->PublicKey, kp->PublicKey);
  EXPECT_EQ(again->PrivateKey, kp->PrivateKey);
}

TEST_F(KeyFile, BadFiles) {
  const std::string k32 = crypto::Base64Encode(std::string(32, 'a'));
  const std::string k31 = crypto::Base64Encode(std::string(31, 'a'));
  struct Case {
    std::string name, text;
    crypto::Errc want;
    std::string message;
  };
  for (const Case& c : {
           Case{"31-byte public key",
                R"({"public_key":")" + k31 + R"(","private_key":")" + k32 + R"("})",
                crypto::Errc::InvalidKeypair, "invalid keypair"},
           Case{"missing private key", R"({"public_key":")" + k32 + R"("})",
                crypto::Errc::InvalidKeypair, "invalid keypair"},
           Case{"not base64", R"({"public_key":"???","private_key":")" + k32 + R"("})",
                crypto::Errc::InvalidKeypair, "invalid keypair"},
           Case{"not JSON", "{oops", crypto::Errc::InvalidKeypairJSON, ""},
           Case{"wrong member type", R"({"public_key":1,"private_key":")" + k32 + R"("})",
                crypto::Errc::InvalidKeypairJSON, ""},
       }) {
    SCOPED_TRACE(c.name);
    write(c.text);
    auto kp = crypto::LoadOrCreateKeyPair(path);
    ASSERT_FALSE(kp);
    EXPECT_EQ(kp.error(), c.want);
    EXPECT_TRUE(crypto::isInvalidKeypair(kp.error()));
    if (!c.message.empty()) {
      EXPECT_EQ(kp.error().message(), c.message);
    } else {
      EXPECT_TRUE(kp.error().message().starts_with("invalid keypair: ")) << kp.error().message();
    }
    // A bad file is reported, never replaced.
    EXPECT_EQ(base::readFile(path).value_or(""), c.text);
  }
  EXPECT_EQ(crypto::LoadOrCreateKeyPair(" \n").error(), crypto::Errc::InvalidKeypair);
}

// A run killed while it writes a new key file (here by the file-size limit,
// whose signal ends the process in the middle of the write) must not leave
// a key file that stops every later start; nor does a stray temporary file.
TEST_F(KeyFile, KilledCreationDoesNotStopTheNextStart) {
  for (rlim_t limit : {rlim_t(0), rlim_t(10), rlim_t(60)}) {
    SCOPED_TRACE(limit);
    fs::remove_all(root + "/state");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      rlimit noCore{0, 0}, size{limit, limit};
      ::setrlimit(RLIMIT_CORE, &noCore);
      ::setrlimit(RLIMIT_FSIZE, &size);
      (void)crypto::LoadOrCreateKeyPair(path);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;

    auto kp = crypto::LoadOrCreateKeyPair(path);
    ASSERT_TRUE(kp) << kp.error().message();
    EXPECT_EQ(modeOf(path), 0600u);
    auto again = crypto::LoadOrCreateKeyPair(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->PrivateKey, kp->PrivateKey);
  }

  // Leftovers under the names a temporary file may have do not get in the way.
  fs::remove_all(root + "/state");
  fs::create_directories(root + "/state");
  for (const char* name : {"/state/.keypair.json.tmp-0000000000000000", "/state/keypair.json.tmp"})
    std::ofstream(root + name) << R"({"public_key":")";
  auto kp = crypto::LoadOrCreateKeyPair(path);
  ASSERT_TRUE(kp) << kp.error().message();
  EXPECT_TRUE(crypto::LoadOrCreateKeyPair(path).has_value());
}

TEST_F(KeyFile, UnreadableFileIsReturnedAndNothingIsCreated) {
  fs::create_directories(path);  // a directory cannot be read as a file
  auto kp = crypto::LoadOrCreateKeyPair(path);
  ASSERT_FALSE(kp);
  EXPECT_EQ(kp.error(), std::errc::is_a_directory);
  EXPECT_TRUE(fs::is_empty(path));

  // Missing file under a path whose parent is a regular file: creating fails.
  std::ofstream(root + "/plain") << "x";
  auto bad = crypto::LoadOrCreateKeyPair(root + "/plain/keypair.json");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(crypto::isInvalidKeypair(bad.error()));
}

}  // namespace

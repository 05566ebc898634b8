// The session engine's Windows-only ground: error texts described by the table of their own kind,
// the key pair through libsodium built for Windows, and HTTPS through Schannel and the system's
// certificate store.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/system.h"
#include "session/http.h"
#include "session/keys.h"
#include "session/tunnel.h"
#include "win_support.h"

namespace karvelo::wintest {
namespace {

namespace fs = std::filesystem;

// Answers every request on 127.0.0.1 with one fixed answer, then closes the connection.
class FixedAnswerServer {
 public:
  explicit FixedAnswerServer(std::string answer) : answer_(std::move(answer)) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    listen(listener_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~FixedAnswerServer() {
    stopping_ = true;
    closesocket(listener_);  // ends the accept
    thread_.join();
    WSACleanup();
  }
  FixedAnswerServer(const FixedAnswerServer&) = delete;
  FixedAnswerServer& operator=(const FixedAnswerServer&) = delete;
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void serve() {
    while (!stopping_) {
      const SOCKET client = accept(listener_, nullptr, nullptr);
      if (client == INVALID_SOCKET) return;
      // The head of the request, up to its blank line.
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const int n = recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      send(client, answer_.data(), static_cast<int>(answer_.size()), 0);
      shutdown(client, SD_SEND);
      closesocket(client);
    }
  }

  std::string answer_;
  SOCKET listener_ = INVALID_SOCKET;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

const std::string kPackageAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 11\r\nConnection: close\r\n\r\n"
    "pacote MSI!";

void make_file(const fs::path& file) { write_bytes(file, "ocupado"); }

// An error's number is read by the table of its own kind: the C runtime's errno values (what
// std::filesystem and fopen report) by the C runtime's, Windows error codes by Windows'.
TEST(ErrorTexts, FolderAndConfigurationFile) {
  TempFolder dir;
  struct Case {
    const char* name;
    void (*prepare)(const fs::path& program_data);
    std::string expected;
  };
  const Case cases[] = {
      {"the program's folder cannot be created: a file holds its parent's name",
       [](const fs::path& pd) { make_file(pd); }, errno_text(ENOTDIR)},
      {"a file in the program folder's place", [](const fs::path& pd) {
         fs::create_directories(pd);
         make_file(pd / L"Karvelo");
       },
       errno_text(ENOTDIR)},
      {"a folder in the configuration file's place",
       [](const fs::path& pd) { fs::create_directories(pd / L"Karvelo" / L"karvelo.conf"); },
       "Não foi possível gravar a configuração: " + os_error_text(ERROR_ACCESS_DENIED)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path program_data = dir / (L"pd" + std::to_wstring(++n));
    c.prepare(program_data);
    ScopedEnv env(L"ProgramData", program_data.native());
    const auto written = write_tunnel_config("[Interface]\n");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), c.expected);
  }
  // The same number read by the other table says something else: the kind is what picks the text.
  EXPECT_NE(errno_text(ENOTDIR), os_error_text(ENOTDIR));
  EXPECT_NE(errno_text(ENOSPC), os_error_text(ENOSPC));

  // A folder name Windows refuses: the folder cannot be made, in the C runtime's words.
  ScopedEnv bad(L"ProgramData", (dir / L"a<b").native());
  const auto refused = write_tunnel_config("[Interface]\n");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), errno_text(EINVAL));
}

TEST(ErrorTexts, Download) {
  TempFolder dir;
  FixedAnswerServer server(kPackageAnswer);
  fs::create_directories(dir / L"a folder");
  using Kind = DownloadFailure::Kind;
  struct Case {
    const char* name;
    fs::path file;
    Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"a file that cannot be created: its folder is missing", dir / L"missing" / L"karvelo-wireguard.msi",
       Kind::Create, os_error_text(ERROR_PATH_NOT_FOUND)},
      {"a file that cannot be created: a name Windows refuses", dir / L"a<b.msi", Kind::Create,
       os_error_text(ERROR_INVALID_NAME)},
      {"a folder in the file's place", dir / L"a folder", Kind::Create, os_error_text(ERROR_FILE_EXISTS)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAgent agent = download_agent(std::chrono::seconds(20));
    const auto downloaded = agent.download(server.url("/baixar/wireguard.msi"), c.file);
    ASSERT_FALSE(downloaded.ok());
    EXPECT_EQ(downloaded.failure().kind, c.kind);
    EXPECT_EQ(downloaded.error(), c.text);
  }

  // A write that fails: Wine's Z: drive shows the Linux device that is always full. Windows has none.
  const fs::path full = L"Z:\\dev\\full";
  const HANDLE device = CreateFileW(full.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
  if (!under_wine() || device == INVALID_HANDLE_VALUE)
    GTEST_SKIP() << "a failed write needs a full device, and only Wine shows one (Z:\\dev\\full)";
  // The package is always a new file of its own, so a device at its name is refused, never written
  // to: a failed write of the body cannot be brought about here.
  HttpAgent agent = download_agent(std::chrono::seconds(20));
  const auto downloaded = agent.download(server.url("/baixar/wireguard.msi"), full);
  ASSERT_FALSE(downloaded.ok());
  EXPECT_EQ(downloaded.failure().kind, Kind::Create);
  std::printf("  (not checked under Wine: a write of the body that fails; the file is always made anew)\n");
}

// RFC 7748, section 6.1, through the Windows build of libsodium.
TEST(KeyPair, Rfc7748VectorsAndFreshKeys) {
  const auto key = [](const char* hex) {
    Key k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    return k;
  };
  EXPECT_EQ(x25519_public_key(key("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")),
            key("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(x25519_public_key(key("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb")),
            key("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  const KeyPair a = make_key_pair().value(), b = make_key_pair().value();
  EXPECT_NE(a.secret, b.secret);
  EXPECT_EQ(a.public_key, x25519_public_key(a.secret));
  const std::string text = key_base64(a.public_key);
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '=');
}

// Schannel with the system's certificate store. The loopback server (openssl s_server, beside the
// tests on Linux, named by KARVELO_WINTEST_TLS_URL) shows a certificate issued by a test root that
// lies beside the test program: refused while nobody trusts that root, accepted once the test does.
constexpr const char* kNoTlsServer = "no loopback TLS server beside the tests (tests/windows/run.sh starts one)";

TEST(Https, UntrustedRootIsRefused) {
  const auto url = env_text("KARVELO_WINTEST_TLS_URL");
  if (!url) GTEST_SKIP() << kNoTlsServer;
  TempFolder dir;
  HttpAgent agent = download_agent(std::chrono::seconds(20));
  const auto refused = agent.download(*url + "/page", dir / L"page.html");
  if (under_wine() && refused.ok()) {
    GTEST_SKIP() << "Wine's Schannel takes any server certificate (it makes no check of its own); "
                    "on Windows this one must be refused";
  }
  ASSERT_FALSE(refused.ok()) << "a certificate under an untrusted root was accepted";
  EXPECT_EQ(refused.failure().kind, DownloadFailure::Kind::Request);
  EXPECT_NE(refused.error().find("schannel"), std::string::npos) << refused.error();
  EXPECT_FALSE(fs::exists(dir / L"page.html"));
}

TEST(Https, TrustedRootIsAccepted) {
  const auto url = env_text("KARVELO_WINTEST_TLS_URL");
  if (!url) GTEST_SKIP() << kNoTlsServer;
  TempFolder dir;
  TrustedRoot trusted(program_folder() / L"tls" / L"root.pem");
  ASSERT_TRUE(trusted.ok());
  HttpAgent agent = download_agent(std::chrono::seconds(20));
  {
    // The file stays open, and shut to others, as long as the download's result holds it.
    const auto accepted = agent.download(*url + "/page", dir / L"page.html");
    EXPECT_TRUE(accepted.ok()) << accepted.error();
  }
  EXPECT_EQ(read_bytes(dir / L"page.html"), "<HTML>ok</HTML>");
}

}  // namespace
}  // namespace karvelo::wintest

#include "shell/coop_server.h"

#include <winsock2.h>

#include <gtest/gtest.h>

#include "formats/coop_network.h"
#include "standins/standin_installation.h"

namespace {

using standins::ReceivedRecord;
using standins::StandinInstallation;

// Comes back unchanged in the name of the server's log file.
constexpr wchar_t kStamp[] = L"20240102-030405";

LauncherSettings HostSettings(std::string hostIp) {
  LauncherSettings settings;
  settings.mode = 2;
  settings.host_ip = std::move(hostIp);
  return settings;
}

// Ends a server a test started and waits until it is gone.
void EndServer(HANDLE process) {
  TerminateProcess(process, 0);
  WaitForSingleObject(process, 10000);
  CloseHandle(process);
}

// Holds loop-back TCP 42124 for as long as it lives.
class LobbyPortHolder {
 public:
  LobbyPortHolder() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(42124);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Listening is tried only after a successful bind. If another program already has the port,
    // held() is false and the test stops there instead of judging the server by someone else's
    // socket.
    held_ = bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && listen(socket_, 1) == 0;
  }
  ~LobbyPortHolder() {
    // The socket has to be closed while Winsock is still started, so the cleanup comes second.
    closesocket(socket_);
    WSACleanup();
  }
  bool held() const { return held_; }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  bool held_ = false;
};

TEST(StartCoopServer, StartsTheInterpreterWithTheServersCommandLineInTheServerFolder) {
  StandinInstallation install;
  install.PlaceCoopInterpreter(30000);
  const FolderLayout& layout = install.layout();
  HANDLE server = nullptr;
  std::wstring error;
  // The server gets the launcher's own environment, not the host's filtered one.
  SetEnvironmentVariableW(L"QZ7_UNLOCK_MISSIONS", L"inherited");
  const bool started = StartCoopServer(layout, HostSettings("192.168.1.23"), kStamp, server, error);
  // Removed before the first assertion, so a failed start does not leave the variable set for
  // later tests in this process.
  SetEnvironmentVariableW(L"QZ7_UNLOCK_MISSIONS", nullptr);
  ASSERT_TRUE(started) << error;
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(WaitForSingleObject(server, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(error.empty());

  ReceivedRecord received;
  ASSERT_TRUE(install.WaitForServerRecord(received));
  EndServer(server);
  const std::wstring interpreter = layout.server + L"\\python\\python.exe";
  const std::wstring script = layout.server + L"\\qz7-wicket-server.py";
  const std::wstring log = layout.logs + L"\\wicket-20240102-030405.log";
  EXPECT_EQ(received.arguments,
            (std::vector<std::wstring>{interpreter, L"-I", script, L"--bind", L"192.168.1.23", L"--public-host",
                                       L"192.168.1.23", L"--allow",
                                       L"192.168.1.0/24,25.0.0.0/8,100.64.0.0/10,127.0.0.0/8", L"--seconds",
                                       L"14400", L"--log", log}));
  // The root holds a blank: the three paths are quoted, the address and networks are not.
  EXPECT_EQ(received.commandLine, L"\"" + interpreter + L"\" -I \"" + script +
                                      L"\" --bind 192.168.1.23 --public-host 192.168.1.23 --allow "
                                      L"192.168.1.0/24,25.0.0.0/8,100.64.0.0/10,127.0.0.0/8 --seconds 14400 "
                                      L"--log \"" + log + L"\"");
  EXPECT_EQ(received.currentFolder, layout.server);
  // The length of 31 is needed because the text starts with a null character: 29 characters of
  // name and value plus one null on each side. Without it the string would be empty and be found
  // in any block.
  EXPECT_NE(received.environmentBlock.find(std::wstring(L"\0QZ7_UNLOCK_MISSIONS=inherited\0", 31)), std::wstring::npos);
}

TEST(StartCoopServer, HostAddressThatIsNoDottedQuadFallsBackToLoopBack) {
  // The second and third values begin with a valid address and go on with an option. Put into the
  // command line as they are, they would add arguments, so the whole value is refused, not just
  // its tail.
  for (const char* hostIp : {"", "1.2.3.4 --seconds 0", "1.2.3.4\" --seconds \"0"}) {
    StandinInstallation install;
    install.PlaceCoopInterpreter(30000);
    HANDLE server = nullptr;
    std::wstring error;
    ASSERT_TRUE(StartCoopServer(install.layout(), HostSettings(hostIp), kStamp, server, error)) << hostIp;
    ReceivedRecord received;
    ASSERT_TRUE(install.WaitForServerRecord(received));
    EndServer(server);
    // Thirteen is the count of the normal command line, so nothing from the setting became an
    // argument of its own.
    ASSERT_EQ(received.arguments.size(), 13u) << hostIp;
    EXPECT_EQ(received.arguments[4], L"127.0.0.1");
    EXPECT_EQ(received.arguments[6], L"127.0.0.1");
    EXPECT_EQ(received.arguments[8], L"127.0.0.0/24,25.0.0.0/8,100.64.0.0/10,127.0.0.0/8");
    EXPECT_EQ(received.arguments[10], L"14400");
  }
}

// No interpreter is placed in this installation, which is the only difference from a start that
// works.
TEST(StartCoopServer, MissingInterpreterFails) {
  StandinInstallation install;
  HANDLE server = nullptr;
  std::wstring error;
  EXPECT_FALSE(StartCoopServer(install.layout(), HostSettings(""), kStamp, server, error));
  EXPECT_EQ(server, nullptr);
  EXPECT_EQ(error, L"Koop-Server konnte nicht gestartet werden (server\\python fehlt?).");
}

// CreateProcessW starts no program whose path is longer than 259 characters: the
// interpreter of a root of 234 characters (server\python\python.exe 259) starts; from a
// root of 235 the start says so, with the interpreter in place.
TEST(StartCoopServer, StartsTheInterpreterOnlyFromAPathCreateProcessTakes) {
  {
    // Without a lifetime it records what it received and ends: started, it is then said
    // to have ended at once.
    StandinInstallation install(234);
    install.PlaceCoopInterpreter(0);
    HANDLE server = nullptr;
    std::wstring error;
    if (StartCoopServer(install.layout(), HostSettings(""), kStamp, server, error)) EndServer(server);
    ReceivedRecord received;
    EXPECT_TRUE(install.WaitForServerRecord(received)) << WideToUtf8(error);
  }
  StandinInstallation install(235);
  install.PlaceCoopInterpreter(0);
  const std::wstring interpreter = install.layout().server + L"\\python\\python.exe";
  // The root's 235 characters plus 25 for \server\python\python.exe, one more than can be started.
  ASSERT_EQ(interpreter.size(), 260u);
  ASSERT_NE(GetFileAttributesW(interpreter.c_str()), INVALID_FILE_ATTRIBUTES);
  HANDLE server = nullptr;
  std::wstring error;
  EXPECT_FALSE(StartCoopServer(install.layout(), HostSettings(""), kStamp, server, error));
  EXPECT_EQ(server, nullptr);
  EXPECT_EQ(error, L"Koop-Server konnte nicht gestartet werden: Pfad länger als 259 Zeichen: " + interpreter);
  ReceivedRecord received;
  // Waits half a second for a record that must not come, so the error is not reported for a server
  // that started after all.
  EXPECT_FALSE(install.WaitForServerRecord(received, 500));
}

TEST(StartCoopServer, ServerThatEndsAtOnceFails) {
  LobbyPortHolder port;
  ASSERT_TRUE(port.held());
  StandinInstallation install;
  install.PlaceCoopInterpreter(30000);
  HANDLE server = nullptr;
  std::wstring error;
  // A long check delay: a slow process start on a loaded machine still ends within it.
  EXPECT_FALSE(StartCoopServer(install.layout(), HostSettings(""), kStamp, server, error, 20000));
  EXPECT_EQ(server, nullptr);
  EXPECT_EQ(error, L"Koop-Server hat sich sofort beendet (Port 42124 belegt?).");
}

TEST(ListLocalIpv4Addresses, ListsOnlyUsableDottedAddresses) {
  for (const std::string& address : ListLocalIpv4Addresses()) {
    EXPECT_TRUE(IsDottedQuadIpv4(address)) << address;
    EXPECT_FALSE(address.starts_with("127.")) << address;
    EXPECT_FALSE(address.starts_with("169.254.")) << address;
  }
}

}  // namespace

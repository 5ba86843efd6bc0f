/*
 * Lists the machine's IPv4 addresses and starts the co-op lobby server as a process without a
 * window. For the list, the system's adapter chain is copied into plain records, which
 * UsableIpv4Addresses then filters. StartCoopServer checks the interpreter's path, builds the
 * command line, starts the process and watches it for a short while. On failure it sets `error`
 * and leaves `serverProcess` as it was.
 */
#include "coop_server.h"

#include <winsock2.h>
#include <iphlpapi.h>

#include "../formats/coop_network.h"
#include "../formats/windows_command_line.h"
#include "path_limits.h"

namespace {

constexpr ULONG kAdapterBufferBytes = 16384;
constexpr ULONG kAdapterFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;

// The records hold copies, so they do not depend on the query's buffer. An adapter without an IPv4
// address still gets a record, with an empty list.
std::vector<AdapterIpv4Addresses> AdapterRecords(const IP_ADAPTER_ADDRESSES* adapter) {
  std::vector<AdapterIpv4Addresses> records;
  for (; adapter != nullptr; adapter = adapter->Next) {
    AdapterIpv4Addresses& record = records.emplace_back();
    record.up = adapter->OperStatus == IfOperStatusUp;
    for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next) {
      const SOCKADDR* address = unicast->Address.lpSockaddr;
      if (address == nullptr || address->sa_family != AF_INET) continue;
      // The address is stored in network byte order, so the bytes already stand in the order of
      // the dotted form.
      const auto* bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
      record.unicast.push_back({bytes[0], bytes[1], bytes[2], bytes[3]});
    }
  }
  return records;
}

std::wstring Interpreter(const FolderLayout& layout) { return layout.server + L"\\python\\python.exe"; }

}  // namespace

std::vector<std::string> ListLocalIpv4Addresses() {
  std::vector<uint8_t> buffer(kAdapterBufferBytes, 0);
  ULONG size = kAdapterBufferBytes;
  // A function instead of a stored pointer, because the resize below may move the buffer.
  auto adapters = [&buffer] { return reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); };
  ULONG result = GetAdaptersAddresses(AF_INET, kAdapterFlags, nullptr, adapters(), &size);
  // `size` now holds the bytes needed. There is one retry: if the list grows again in between, the
  // result is empty.
  if (result == ERROR_BUFFER_OVERFLOW) {
    buffer.resize(size, 0);
    result = GetAdaptersAddresses(AF_INET, kAdapterFlags, nullptr, adapters(), &size);
  }
  if (result != NO_ERROR) return {};
  return UsableIpv4Addresses(AdapterRecords(adapters()));
}

std::wstring CoopServerPathProblem(const FolderLayout& layout) {
  const std::wstring interpreter = Interpreter(layout);
  if (interpreter.size() <= kLongestCallPath) return {};
  return PathTooLongMessage(L"Koop-Server konnte nicht gestartet werden", interpreter);
}

bool StartCoopServer(const FolderLayout& layout, const LauncherSettings& settings, const std::wstring& runStamp,
                     HANDLE& serverProcess, std::wstring& error, DWORD checkDelayMs) {
  // host_ip comes from an editable file: only a dotted-quad address reaches the server.
  const std::string address = CoopHostAddress(settings.host_ip);
  const std::wstring wideAddress = Utf8ToWide(address);
  // Checked before the start so that a path that is too long gets its own message instead of the
  // one about a missing interpreter.
  if (std::wstring problem = CoopServerPathProblem(layout); !problem.empty()) {
    error = std::move(problem);
    return false;
  }
  // JoinCommandLine quotes each element, so folders with blanks stay one argument. `-I` makes
  // Python ignore its environment variables and the user's own packages.
  std::wstring commandLine = JoinCommandLine(Interpreter(layout), {
                                                                      L"-I",
                                                                      layout.server + L"\\qz7-wicket-server.py",
                                                                      L"--bind",
                                                                      wideAddress,
                                                                      L"--public-host",
                                                                      wideAddress,
                                                                      L"--allow",
                                                                      Utf8ToWide(CoopAllowedNetworks(address)),
                                                                      L"--seconds",
                                                                      L"14400",
                                                                      L"--log",
                                                                      layout.logs + L"\\wicket-" + runStamp + L".log",
                                                                  });
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created = {};
  // Without an application name, Windows takes the program from the start of the command line. The
  // server folder becomes the working directory.
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      layout.server.c_str(), &startup, &created)) {
    error = L"Koop-Server konnte nicht gestartet werden (server\\python fehlt?).";
    return false;
  }
  CloseHandle(created.hThread);
  // A server that ends within the delay answers at once.
  if (WaitForSingleObject(created.hProcess, checkDelayMs) == WAIT_TIMEOUT) {
    // A timeout means the server is still running; its handle now belongs to the caller, who has
    // to close it.
    serverProcess = created.hProcess;
    return true;
  }
  // The exit code is not read, so the port in the message is only a possible cause.
  error = L"Koop-Server hat sich sofort beendet (Port 42124 belegt?).";
  CloseHandle(created.hProcess);
  return false;
}

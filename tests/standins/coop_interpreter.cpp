// Stand-in of the co-op server's interpreter: records what it received; with a lifetime,
// serves on loop-back TCP 42124 for that long, and ends at once when the port is taken.
#include <winsock2.h>

#include "standin_main.h"

namespace {

SOCKET ListenOnLobbyPort() {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return INVALID_SOCKET;
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) return listener;
  BOOL exclusive = TRUE;
  setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(42124);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(listener, 4) != 0) {
    closesocket(listener);
    return INVALID_SOCKET;
  }
  return listener;
}

}  // namespace

int main() {
  if (!standins::WriteRecord(standins::WhatWasReceived())) return 2;
  const DWORD lifetime = standins::Lifetime();
  if (lifetime == 0) return 0;
  const SOCKET listener = ListenOnLobbyPort();
  if (listener == INVALID_SOCKET) return 1;
  Sleep(lifetime);
  closesocket(listener);
  return 0;
}
